// The user's languages as BCP 47 tags, and the folder and free name of a download.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <set>
#include <unistd.h>

#include "shell/desktop.hpp"
#include "shell/downloads.hpp"

namespace korimbel::desktop {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// Each case pairs a label with the locale names that go in and the BCP 47 tags expected back, in
// that order.
struct TagCase {
  const char* what;
  Names names;
  Names tags;
};

// gtest prints a parameter through this overload, so a failing case shows its label rather than
// both name lists.
void PrintTo(const TagCase& c, std::ostream* os) { *os << c.what; }

class LanguageTags : public ::testing::TestWithParam<TagCase> {};

// The whole list goes through one call, so a case checks order, duplicate removal and the dropping
// of non-tags together.
TEST_P(LanguageTags, FromLocaleNames) { EXPECT_EQ(language_tags(GetParam().names), GetParam().tags); }

// The first cases are what g_get_language_names() gives for LANG alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, LanguageTags,
    ::testing::Values(
        TagCase{"zh_CN", {"zh_CN.UTF-8", "zh_CN", "zh.UTF-8", "zh", "C"}, {"zh-CN", "zh"}},
        TagCase{"C.UTF-8", {"C.UTF-8", "C"}, {}},
        TagCase{"POSIX", {"POSIX", "C"}, {}},
        TagCase{"modifier", {"sr_RS.UTF-8@latin", "sr_RS@latin", "sr.UTF-8@latin", "sr@latin", "sr_RS",
                              "sr", "C"},
                {"sr-RS", "sr"}},
        TagCase{"LANGUAGE list keeps its order", {"de_DE", "de", "en_GB", "en", "zh_CN", "zh", "C"},
                {"de-DE", "de", "en-GB", "en", "zh-CN", "zh"}},
        TagCase{"letter case made canonical, duplicates by case", {"ZH_cn", "zh_CN", "zh_hans_cn"},
                {"zh-CN", "zh-Hans-CN"}},
        TagCase{"three-letter language and a numeric region", {"ast_ES", "es_419"}, {"ast-ES", "es-419"}},
        TagCase{"not a tag", {"", "c", "posix", "x", "english", "en US", "en_", "en__US", "../en", "e1"},
                {}},
        TagCase{"empty", {}, {}}),
    [](const auto& info) {
      std::string n;
      // gtest accepts only letters, digits and underscores in a test name, so every other
      // character becomes '_': "C.UTF-8" gives "C_UTF_8". The cast to unsigned char keeps
      // std::isalnum defined for bytes above 127.
      for (char c : std::string(info.param.what)) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return n;
    });

TEST(DownloadFolder, XdgFolderWhenSetElseDownloadsInHome) {
  // A folder that is set is used as given, whether or not it lies under the home folder.
  EXPECT_EQ(download_folder("/srv/me/Saved", "/home/me"), fs::path("/srv/me/Saved"));
  // A null pointer and an empty string both fall back to "Downloads" under the home folder.
  EXPECT_EQ(download_folder(nullptr, "/home/me"), fs::path("/home/me/Downloads"));
  EXPECT_EQ(download_folder("", "/home/me"), fs::path("/home/me/Downloads"));
}

// A suggested download name and the plain name that safe_file_name must make of it.
struct NameCase {
  const char* suggested;
  const char* name;
};

// The quotes show spaces at either end of the suggestion, which the cases depend on.
void PrintTo(const NameCase& c, std::ostream* os) { *os << '"' << c.suggested << '"'; }

class SafeFileName : public ::testing::TestWithParam<NameCase> {};

TEST_P(SafeFileName, IsAPlainName) {
  // Streaming the suggestion adds it to the failure message next to the two values compared.
  EXPECT_EQ(safe_file_name(GetParam().suggested), GetParam().name) << GetParam().suggested;
}

// Cases are named by index because the suggestions hold slashes, dots, control bytes and non-ASCII
// text that gtest rejects in names. The expected names keep only the last path component, drop
// leading dots and spaces, drop control bytes and DEL but keep the printable "[31m", keep
// non-ASCII text, and fall back to "download" when nothing is left, as for "..", "a/b/" and "".
INSTANTIATE_TEST_SUITE_P(Cases, SafeFileName,
                         ::testing::Values(NameCase{"korimbel-1765886400000.csv", "korimbel-1765886400000.csv"},
                                           NameCase{"../../.bashrc", "bashrc"},
                                           NameCase{"/etc/passwd", "passwd"},
                                           NameCase{"a/b/", "download"},
                                           NameCase{"..", "download"},
                                           NameCase{" . .hidden.csv ", "hidden.csv"},
                                           NameCase{"re\nport\x1b[31m\x7f.csv", "report[31m.csv"},
                                           NameCase{"历史.csv", "历史.csv"},
                                           NameCase{"", "download"}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(FreeFilePath, FirstFreeVariantInOrder) {
  // The lambda captures the set by reference, so each later assignment to taken changes what the
  // next call sees.
  std::set<fs::path> taken;
  auto is_taken = [&](const fs::path& p) { return taken.count(p) > 0; };
  const fs::path dir = "/d";
  EXPECT_EQ(*free_file_path(dir, "korimbel-5.csv", is_taken), dir / "korimbel-5.csv");
  taken = {dir / "korimbel-5.csv"};
  // The bare name is tried first, then " (n)" before the extension, counting up from 1.
  EXPECT_EQ(*free_file_path(dir, "korimbel-5.csv", is_taken), dir / "korimbel-5 (1).csv");
  taken = {dir / "korimbel-5.csv", dir / "korimbel-5 (1).csv", dir / "korimbel-5 (3).csv"};
  // With (1) and (3) taken, the result is (2): the first free number wins, not one past the
  // highest taken.
  EXPECT_EQ(*free_file_path(dir, "korimbel-5.csv", is_taken), dir / "korimbel-5 (2).csv");
  // Only the last dot starts the extension; a name without one gets the number at its end.
  taken = {dir / "a.tar.gz", dir / "notes"};
  // "a.tar.gz" splits into stem "a.tar" and extension ".gz", so the number goes between them.
  EXPECT_EQ(*free_file_path(dir, "a.tar.gz", is_taken), dir / "a.tar (1).gz");
  EXPECT_EQ(*free_file_path(dir, "notes", is_taken), dir / "notes (1)");
}

TEST(FreeFilePath, FailsWhenEveryVariantIsTaken) {
  // A predicate that reports every path taken makes the call fail instead of searching without
  // end.
  auto all = free_file_path("/d", "x.csv", [](const fs::path&) { return true; });
  ASSERT_FALSE(all);
  // The error text must name the file asked for, so the user can tell which download failed.
  EXPECT_NE(all.error().find("x.csv"), std::string::npos) << all.error();
}

TEST(FreeFilePath, RealFolderCountsFilesFoldersAndDanglingLinks) {
  // The process id in the folder name keeps runs in parallel apart; remove_all clears whatever an
  // earlier run with the same id left behind.
  fs::path dir = fs::temp_directory_path() / ("korimbel-desktop-test-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "k.csv") << "old\n";
  fs::create_directory(dir / "k (1).csv");
  // A link to a path that does not exist: path_exists must count the link itself, so a check that
  // follows it would call "k (2).csv" free and the result would not be "k (3).csv".
  fs::create_symlink(dir / "nowhere", dir / "k (2).csv");
  auto p = free_file_path(dir, "k.csv", path_exists);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(*p, dir / "k (3).csv");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korimbel::desktop
