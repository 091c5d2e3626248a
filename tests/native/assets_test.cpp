// How a request of the web view finds its embedded file, and the embedded page itself.
#include <gtest/gtest.h>

#include "shell/assets.hpp"

namespace korimbel::assets {
namespace {

const unsigned char no_data[1] = {0};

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

TEST(EmbeddedPage, DocumentScriptAndStyleSheetUnpackToTheirSizes) {
  auto all = embedded_files();
  int scripts = 0, sheets = 0;
  bool document = false;
  for (const auto& f : all) {
    auto raw = decompress(f);
    ASSERT_TRUE(raw) << raw.error();
    EXPECT_EQ(raw->size(), f.raw_size);
    if (f.key == "/index.html") {
      document = true;
      EXPECT_NE(raw->find("<div id=\"root\"></div>"), std::string::npos);
      EXPECT_NE(raw->find("/assets/"), std::string::npos);
    } else {
      EXPECT_EQ(f.key.substr(0, 8), "/assets/") << f.key;
      scripts += content_type_for(f.key) == "text/javascript";
      sheets += content_type_for(f.key) == "text/css";
    }
  }
  EXPECT_TRUE(document);
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(sheets, 1);
}

TEST(EmbeddedPage, CorruptDataIsAnErrorNotACrash) {
  const unsigned char junk[] = {0xff, 0x00, 0x13, 0x37};
  EmbeddedFile f{"/x.js", junk, sizeof junk, 100};
  EXPECT_FALSE(decompress(f));
}

}  // namespace
}  // namespace korimbel::assets
