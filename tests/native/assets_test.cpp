// How a request of the web view finds its embedded file, and the embedded page itself.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.hpp"

namespace korimbel::assets {
namespace {

// Tests how a web-view request path picks an embedded file, using a small table of empty entries:
// an exact key wins, then the path with ".html" added, then the folder's "index.html", and any
// other path, including a "../" path, falls back to "/index.html". It also checks the content type
// chosen by extension. Then it checks the program's real embedded page: each file unpacks to its
// declared size, and every script that the document or a script names is itself embedded. Corrupt
// compressed data must give an error.
const unsigned char no_data[1] = {0};

// Every entry has length 0 and points at one zero byte, so lookup can only go by key.
const EmbeddedFile files[] = {
    {"/index.html", no_data, 0, 0},
    {"/assets/index-abc.js", no_data, 0, 0},
    {"/assets/index-abc.css", no_data, 0, 0},
    {"/about.html", no_data, 0, 0},
    {"/docs/index.html", no_data, 0, 0},
};

struct LookupCase {
  const char* name;
  const char* path;
  const char* key;
};

class Lookup : public ::testing::TestWithParam<LookupCase> {};

// Makes gtest print the case's name rather than the bytes of the struct.
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

TEST_P(Lookup, ExactThenHtmlThenIndexThenDocument) {
  const EmbeddedFile* f = find_asset(files, GetParam().path);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->key, GetParam().key) << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Lookup,
    ::testing::Values(LookupCase{"Root", "/", "/index.html"},
                      LookupCase{"EmptyPath", "", "/index.html"},
                      LookupCase{"Document", "/index.html", "/index.html"},
                      LookupCase{"Script", "/assets/index-abc.js", "/assets/index-abc.js"},
                      LookupCase{"StyleSheet", "/assets/index-abc.css", "/assets/index-abc.css"},
                      LookupCase{"HtmlAdded", "/about", "/about.html"},
                      LookupCase{"FolderIndex", "/docs", "/docs/index.html"},
                      LookupCase{"FolderIndexWithSlash", "/docs/", "/docs/index.html"},
                      // The page's own routes and anything missing load the document.
                      LookupCase{"RouteHistory", "/history", "/index.html"},
                      LookupCase{"RouteTest", "/test", "/index.html"},
                      LookupCase{"MissingFile", "/favicon.ico", "/index.html"},
                      LookupCase{"MissingAsset", "/assets/missing.js", "/index.html"},
                      LookupCase{"DotDotPath", "/../../etc/passwd", "/index.html"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ContentType, ByExtension) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html");
  EXPECT_EQ(content_type_for("/assets/index-abc.js"), "text/javascript");
  EXPECT_EQ(content_type_for("/assets/index-abc.css"), "text/css");
  EXPECT_EQ(content_type_for("/assets/logo.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("/blob"), "application/octet-stream");
}

// Every file a script names: the document's entry script and the chart's script, which the entry
// imports only when a view first shows a chart ("./SpeedChart-abc.js", beside the entry).
std::vector<std::string> named_scripts(const std::string& text, std::string_view before,
                                       std::string_view prefix) {
  std::vector<std::string> out;
  // Searching again from at + 1 finds every occurrence, including ones that overlap the previous
  // one.
  for (auto at = text.find(before); at != std::string::npos; at = text.find(before, at + 1)) {
    auto start = at + before.size();
    // The name runs to the next quote of either kind, so both src="..." and import('...') are cut
    // correctly.
    auto end = text.find_first_of("\"'", start);
    // An opening marker with no closing quote ends the scan, since no later name can be complete.
    if (end == std::string::npos) break;
    std::string name = text.substr(start, end - start);
    // Only names longer than ".js" and ending in it are kept, with the prefix added; for example
    // import("./SpeedChart-abc.js") with the prefix "/assets/" gives "/assets/SpeedChart-abc.js".
    if (name.size() > 3 && name.substr(name.size() - 3) == ".js") out.push_back(std::string(prefix) + name);
  }
  return out;
}

TEST(EmbeddedPage, DocumentScriptsAndStyleSheetUnpackToTheirSizes) {
  auto all = embedded_files();
  int scripts = 0, sheets = 0;
  bool document = false;
  std::vector<std::string> named;
  for (const auto& f : all) {
    auto raw = decompress(f);
    ASSERT_TRUE(raw) << raw.error();
    // raw_size is the length recorded for the unpacked file, and it must match what decompress
    // produces.
    EXPECT_EQ(raw->size(), f.raw_size);
    if (f.key == "/index.html") {
      document = true;
      EXPECT_NE(raw->find("<div id=\"root\"></div>"), std::string::npos);
      for (auto& n : named_scripts(*raw, "src=\"", "")) named.push_back(n);
    } else {
      // Every file other than the document sits under "/assets/".
      EXPECT_EQ(f.key.substr(0, 8), "/assets/") << f.key;
      scripts += content_type_for(f.key) == "text/javascript";
      sheets += content_type_for(f.key) == "text/css";
      for (auto& n : named_scripts(*raw, "import(\"./", "/assets/")) named.push_back(n);
    }
  }
  EXPECT_TRUE(document);
  EXPECT_EQ(scripts, 2);
  EXPECT_EQ(sheets, 1);
  // The entry and the chart's script, each served from the program itself.
  ASSERT_EQ(named.size(), 2u);
  for (const auto& n : named) {
    bool found = false;
    for (const auto& f : all) found = found || f.key == n;
    EXPECT_TRUE(found) << n << " is named by the page but not embedded";
  }
}

TEST(EmbeddedPage, CorruptDataIsAnErrorNotACrash) {
  const unsigned char junk[] = {0xff, 0x00, 0x13, 0x37};
  // The claimed unpacked size of 100 bytes cannot be reached from these four bytes, and decompress
  // must report failure, not crash.
  EmbeddedFile f{"/x.js", junk, sizeof junk, 100};
  EXPECT_FALSE(decompress(f));
}

}  // namespace
}  // namespace korimbel::assets
