// Logger layout, filter directives and colour style.
#include <algorithm>
#include <cmath>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ostream_sink.h>

#include "logging.hpp"

namespace korimbel::logging {
namespace {

using spdlog::level::level_enum;
namespace lv = spdlog::level;

struct FilterCase {
  const char* name;
  const char* filter;
  const char* target;
  level_enum expected;
};

class Filter : public ::testing::TestWithParam<FilterCase> {};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

TEST_P(Filter, LevelForTarget) {
  EXPECT_EQ(level_for(GetParam().filter, GetParam().target), GetParam().expected)
      << GetParam().filter << " / " << GetParam().target;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Filter,
    ::testing::Values(
        FilterCase{"BareInfo", "info", "korimbel_lib::server", lv::info},
        FilterCase{"BareDebug", "debug", "korimbel_lib::server", lv::debug},
        FilterCase{"BareError", "error", "korimbel_lib", lv::err},
        FilterCase{"LevelInCapitals", "WARN", "korimbel_lib", lv::warn},
        FilterCase{"DirectiveOverridesDefault", "warn,korimbel_lib::server=debug",
                   "korimbel_lib::server", lv::debug},
        FilterCase{"DefaultForOtherTarget", "warn,korimbel_lib::server=debug",
                   "korimbel_lib::latency", lv::warn},
        // A directive for a module covers what lies below it; the longest match wins.
        FilterCase{"LongestPrefixWins", "korimbel_lib=info,korimbel_lib::server=error",
                   "korimbel_lib::server", lv::err},
        FilterCase{"ShorterPrefixCoversTheRest", "korimbel_lib=info,korimbel_lib::server=error",
                   "korimbel_lib::discovery", lv::info},
        // Only directives for other targets: nothing passes for this one.
        FilterCase{"OnlyOtherTargets", "korimbel_lib::server=debug", "korimbel_lib::discovery",
                   lv::off},
        FilterCase{"TargetWithoutLevel", "korimbel_lib::server", "korimbel_lib::server", lv::trace},
        FilterCase{"Off", "off", "korimbel_lib", lv::off},
        FilterCase{"BogusLevelIgnored", "info,korimbel_lib=bogus", "korimbel_lib", lv::info},
        FilterCase{"BlanksAroundDirectives", " info , korimbel_lib::latency = debug ",
                   "korimbel_lib::latency", lv::debug},
        // Nothing valid at all: errors still pass.
        FilterCase{"EmptyLetsErrorsThrough", "", "korimbel_lib", lv::err},
        // A bare word that is no level names a target.
        FilterCase{"UnknownWordIsATarget", "verbose", "korimbel_lib", lv::off}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Style, ExactCaseSensitiveWords) {
  EXPECT_EQ(parse_style(nullptr), ColorStyle::automatic);
  EXPECT_EQ(parse_style("always"), ColorStyle::always);
  EXPECT_EQ(parse_style("never"), ColorStyle::never);
  EXPECT_EQ(parse_style("ALWAYS"), ColorStyle::automatic);
  EXPECT_EQ(parse_style("always "), ColorStyle::automatic);
  EXPECT_EQ(parse_style(""), ColorStyle::automatic);
}

TEST(Layout, HeaderTimeLevelTargetThenMessage) {
  std::ostringstream os;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(os);
  init("debug,korimbel_lib::latency=warn", ColorStyle::never, sink);

  get("korimbel_lib::server")->info("Korimbel TCP server listening on 0.0.0.0:{}", 15201);
  get("korimbel_lib::server")->debug("debug line");
  get("korimbel_lib::latency")->info("filtered out");
  get("korimbel_lib::latency")->warn("kept");
  get("korimbel_lib")->error("failed");

  std::string text = os.str();
  std::regex line(
      R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (INFO |DEBUG|WARN |ERROR) [a-z_:]+\] [^\n]*\n)");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l + "\n");
  ASSERT_EQ(lines.size(), 4u) << text;
  for (auto& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_NE(lines[0].find("Z INFO  korimbel_lib::server] Korimbel TCP server listening on 0.0.0.0:15201"),
            std::string::npos);
  EXPECT_NE(lines[1].find("Z DEBUG korimbel_lib::server] debug line"), std::string::npos);
  EXPECT_NE(lines[2].find("Z WARN  korimbel_lib::latency] kept"), std::string::npos);
  EXPECT_NE(lines[3].find("Z ERROR korimbel_lib] failed"), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);

  // A later init re-filters loggers that already exist.
  init("error", ColorStyle::never, sink);
  os.str("");
  get("korimbel_lib::server")->info("gone");
  EXPECT_EQ(os.str(), "");
  init("info", ColorStyle::never, std::make_shared<spdlog::sinks::null_sink_mt>());
}

// Text from outside, as it reaches a record, and what the record shows of it.
TEST(EscapeControl, ControlCharactersWrittenOutEverythingElseKept) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text, blanks and \\ kept", "plain text, blanks and \\ kept"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"del\x7f", "del\\x7f"},
      {"next line \u0085, CSI \u009b", "next line \\u{85}, CSI \\u{9b}"},
      // Separators that viewers take for line breaks, and every bidirectional control, which would
      // reorder the record around them.
      {"a\u2028b\u2029c", "a\\u{2028}b\\u{2029}c"},
      {"\u200e\u200f\u061c", "\\u{200e}\\u{200f}\\u{61c}"},
      {"\u202a\u202b\u202c\u202d\u202e", "\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}"},
      {"\u2066\u2067\u2068\u2069", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
      {"peer\u202egnp.exe", "peer\\u{202e}gnp.exe"},
      // Their neighbours in the same blocks stay.
      {"\u061b\u061d\u200d\u2010\u2027\u202f\u2065\u206a", "\u061b\u061d\u200d\u2010\u2027\u202f\u2065\u206a"},
      // The first character after C1 and other text, in every length of UTF-8, stays.
      {"\u00a0\u00e9 \u2192 \u4e2d \U0001F600", "\u00a0\u00e9 \u2192 \u4e2d \U0001F600"},
      // Stray bytes: a lone 8-bit CSI, a cut-off sequence at the end.
      {"raw \x9b csi", "raw \\x9b csi"},
      {"cut \xe2\x86", "cut \\xe2\\x86"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_control(c.in), c.out) << c.in;
}

// A host on the network names itself so that its name looks like a second record.
TEST(Layout, ARecordStaysOneLineWhateverItsMessageCarries) {
  std::ostringstream os;
  init("info", ColorStyle::never, std::make_shared<spdlog::sinks::ostream_sink_mt>(os));
  const std::string forged = "x\n[2026-01-01T00:00:00Z ERROR korimbel_lib] forged\x1b[2J";
  get("korimbel_lib::discovery")->info("Discovered peer: {} @ {}:{}", forged, "10.0.0.7", 15201);
  const std::string text = os.str();
  init("info", ColorStyle::never, std::make_shared<spdlog::sinks::null_sink_mt>());

  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(
      "Z INFO  korimbel_lib::discovery] Discovered peer: "
      "x\\n[2026-01-01T00:00:00Z ERROR korimbel_lib] forged\\x1b[2J @ 10.0.0.7:15201\n"))
      << text;
}

// The logger decides on its own whether a message needs escaping at all: every character that
// escape_control writes out must make it do so.
TEST(Layout, EveryEscapedCharacterIsWrittenOutInARecord) {
  const std::pair<const char*, const char*> cases[] = {
      {"\n", "\\n"},
      {"\x1b", "\\x1b"},
      {"\xff", "\\xff"},
      {"\u0085", "\\u{85}"},
      {"\u2028", "\\u{2028}"},
      {"\u2029", "\\u{2029}"},
      {"\u061c", "\\u{61c}"},
      {"\u200e", "\\u{200e}"},
      {"\u200f", "\\u{200f}"},
      {"\u202a", "\\u{202a}"},
      {"\u202e", "\\u{202e}"},
      {"\u2066", "\\u{2066}"},
      {"\u2069", "\\u{2069}"},
  };
  std::ostringstream os;
  init("info", ColorStyle::never, std::make_shared<spdlog::sinks::ostream_sink_mt>(os));
  for (const auto& [raw, written] : cases) {
    os.str("");
    get("korimbel_lib::discovery")->info("Discovered peer: a{}b", raw);
    EXPECT_TRUE(os.str().ends_with(std::string("Discovered peer: a") + written + "b\n"))
        << ::testing::PrintToString(std::string(raw)) << " gave " << os.str();
  }
  init("info", ColorStyle::never, std::make_shared<spdlog::sinks::null_sink_mt>());
}

TEST(TwoDecimals, FixedPointOfTheExactValueAndTheNonFiniteWords) {
  struct Case {
    double in;
    const char* out;
  };
  for (auto c : {Case{941.254, "941.25"}, Case{0.027, "0.03"}, Case{12.3456, "12.35"},
                 Case{1e16, "10000000000000000.00"}, Case{2.675, "2.67"}, Case{-0.0, "-0.00"},
                 Case{std::nan(""), "NaN"}, Case{HUGE_VAL, "inf"}, Case{-HUGE_VAL, "-inf"}})
    EXPECT_EQ(two_decimals(c.in), c.out) << c.in;
}

// A file stands in for redirected standard error: "always" colours it anyway, "never" and the
// automatic style (not a terminal) leave it plain.
TEST(Style, ColourCodesOnlyWhenAskedOrOnATerminal) {
  struct Case {
    ColorStyle style;
    bool coloured;
  };
  for (auto c : {Case{ColorStyle::always, true}, Case{ColorStyle::never, false},
                 Case{ColorStyle::automatic, false}}) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    init("info", c.style, console_sink(file, c.style));
    get("korimbel_lib::server")->info("listening");
    std::fflush(file);
    std::rewind(file);
    char buf[256] = {};
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, file);
    // The loggers must not keep writing to a file that is about to close.
    init("info", ColorStyle::never, std::make_shared<spdlog::sinks::null_sink_mt>());
    std::fclose(file);
    std::string text(buf, n);
    EXPECT_EQ(text.find("\x1b[") != std::string::npos, c.coloured) << text;
    EXPECT_NE(text.find("korimbel_lib::server] listening"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace korimbel::logging
