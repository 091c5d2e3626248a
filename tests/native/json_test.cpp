// The JSON text form: every byte of it is fixed, so the cases compare whole texts.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "json.hpp"

namespace korimbel {
namespace {

// Checks that the JSON writer yields exact texts: peers and test results as compact objects with
// keys in field order, strings with a fixed set of escapes, doubles in shortest round-trip form,
// unsigned integers in full digits, and arrays. Parameterised suites feed tables of cases through
// json_string and write_json_f64, and the name generator plus PrintTo make each failing case
// report under its own name.
TEST(Json, PeerIsCompactWithKeysInFieldOrder) {
  std::string out = to_json(Peer{"A", "B", "10.0.0.2", 15201});
  EXPECT_EQ(out, R"({"id":"A","name":"B","ip":"10.0.0.2","port":15201})");
  // 50 is the exact byte count of the text above, so no blank sits between any two tokens.
  EXPECT_EQ(out.size(), 50u);
}

struct StringCase {
  const char* name;
  std::string in;
  std::string out;
};

class JsonString : public ::testing::TestWithParam<StringCase> {};

// Makes a failing case print as its name rather than as the raw bytes of the struct.
void PrintTo(const StringCase& c, std::ostream* os) { *os << c.name; }

TEST_P(JsonString, EscapesOnlyTheListedOctets) {
  EXPECT_EQ(json_string(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonString,
    ::testing::Values(StringCase{"Quote", "say \"hi\"", R"("say \"hi\"")"},
                      StringCase{"Backslash", "a\\b", R"("a\\b")"},
                      StringCase{"ControlOctet", std::string("\x01", 1), R"("\u0001")"},
                      StringCase{"Nul", std::string("\0", 1), R"("\u0000")"},
                      StringCase{"Escape", "\x1b[0m", R"("\u001b[0m")"},
                      StringCase{"Tab", "\t", R"("\t")"},
                      StringCase{"ShortEscapes", "\b\f\n\r", R"("\b\f\n\r")"},
                      StringCase{"DeleteAsIs", "\x7f", "\"\x7f\""},
                      StringCase{"SlashAsIs", "/", "\"/\""},
                      StringCase{"TwoByteUtf8AsIs", "M\xc3\xbcller", "\"M\xc3\xbcller\""},
                      StringCase{"FourByteUtf8AsIs", "\xf0\x9f\x96\xa5", "\"\xf0\x9f\x96\xa5\""},
                      StringCase{"Empty", "", "\"\""}),
    [](const auto& info) { return std::string(info.param.name); });

struct FloatCase {
  const char* name;
  double in;
  const char* out;
};

class JsonFloat : public ::testing::TestWithParam<FloatCase> {};

void PrintTo(const FloatCase& c, std::ostream* os) { *os << c.name; }

TEST_P(JsonFloat, ShortestRoundTripInPlainOrScientificLayout) {
  std::string out;
  // The text is written into a caller's string rather than returned, so each case starts from an
  // empty one.
  write_json_f64(out, GetParam().in);
  EXPECT_EQ(out, GetParam().out);
}

// Plain layout covers 0.00001 up to 1e15, and whole values there gain ".0". From 1e16 up and at
// 1e-6 and below, the layout is scientific with no ".0", a signed positive exponent and no
// exponent padding. NaN and both infinities become null.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonFloat,
    ::testing::Values(
        FloatCase{"OneDecimal", 941.5, "941.5"}, FloatCase{"TwoDecimals", 941.25, "941.25"},
        FloatCase{"WholeHundred", 100.0, "100.0"}, FloatCase{"WholePort", 15201.0, "15201.0"},
        FloatCase{"Half", 0.5, "0.5"}, FloatCase{"SmallPlain", 0.000012, "0.000012"},
        FloatCase{"SmallestPlain", 0.00001, "0.00001"},
        FloatCase{"SmallScientific", 0.0000012, "1.2e-6"},
        FloatCase{"MicroScientific", 0.000001, "1e-6"},
        FloatCase{"SubMicroScientific", 1.5e-7, "1.5e-7"},
        FloatCase{"E15Plain", 1e15, "1000000000000000.0"},
        FloatCase{"OneAndAHalfE15Plain", 1.5e15, "1500000000000000.0"},
        FloatCase{"E16Scientific", 1e16, "1e+16"}, FloatCase{"E100Scientific", 2.5e100, "2.5e+100"},
        FloatCase{"Tenth", 0.1, "0.1"}, FloatCase{"Third", 1.0 / 3.0, "0.3333333333333333"},
        FloatCase{"Zero", 0.0, "0.0"}, FloatCase{"NegativeZero", -0.0, "-0.0"},
        FloatCase{"Negative", -941.5, "-941.5"},
        FloatCase{"NegativeE16Scientific", -1e16, "-1e+16"},
        FloatCase{"Max", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        FloatCase{"DenormMin", std::numeric_limits<double>::denorm_min(), "5e-324"},
        FloatCase{"NaN", std::nan(""), "null"},
        FloatCase{"Infinity", std::numeric_limits<double>::infinity(), "null"},
        FloatCase{"NegativeInfinity", -std::numeric_limits<double>::infinity(), "null"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Json, UnsignedIntegersInFull) {
  TestProgress p{"upload", 0, 1.0};
  // Zero milliseconds stays the integer 0, while the double 1.0 keeps its ".0".
  EXPECT_EQ(to_json(p), R"({"phase":"upload","elapsed_ms":0,"current_mbps":1.0})");

  TestResult r;
  // The largest uint64 must come out digit for digit (18446744073709551615); passing through a
  // double would round it.
  r.duration_secs = std::numeric_limits<std::uint64_t>::max();
  std::string out = to_json(r);
  EXPECT_NE(out.find(R"("duration_secs":18446744073709551615,)"), std::string::npos) << out;
}

TEST(Json, TestResultMembersInFieldOrder) {
  // The embedded quotes in the name must be escaped, and the NaN jitter is written as null.
  TestResult r{"id-1", "2026-01-02T03:04:05+00:00", "PC \"2\"", "10.0.0.2", 941.5, 100.0, 10,
               0.25, 0.5, 1.0, std::nan("")};
  EXPECT_EQ(to_json(r),
            R"({"id":"id-1","timestamp":"2026-01-02T03:04:05+00:00","remote_name":"PC \"2\"",)"
            R"("remote_ip":"10.0.0.2","upload_mbps":941.5,"download_mbps":100.0,"duration_secs":10,)"
            R"("latency_min_ms":0.25,"latency_avg_ms":0.5,"latency_max_ms":1.0,)"
            R"("latency_jitter_ms":null})");
}

TEST(Json, Arrays) {
  std::string out;
  peers_to_json(out, {});
  EXPECT_EQ(out, "[]");
  // The buffer is cleared between calls so that each check sees only that call's text.
  out.clear();
  // Elements are joined by a bare comma, and no comma follows the last one.
  peers_to_json(out, {Peer{"a", "b", "c", 1}, Peer{"d", "e", "f", 2}});
  EXPECT_EQ(out, R"([{"id":"a","name":"b","ip":"c","port":1},{"id":"d","name":"e","ip":"f","port":2}])");
  out.clear();
  test_results_to_json(out, {});
  EXPECT_EQ(out, "[]");
}

}  // namespace
}  // namespace korimbel
