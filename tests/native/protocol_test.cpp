// The text rules of the line protocol: trimming, UTF-8, numbers, command recognition, error texts.
#include "protocol.hpp"
#include "utf8.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace korimbel {
namespace {

TEST(Trim, RemovesEveryUnicodeWhiteSpaceAtBothEndsOnly) {
  // Each White_Space character, in front of and behind the word, is removed; inner ones stay.
  const char* spaces[] = {"\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
                          "\xE2\x80\x80", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
                          "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const char* ws : spaces) {
    // Each whitespace is doubled in front, so the trim must remove repeated characters rather than
    // just one, and the one between A and B must survive.
    std::string text = std::string(ws) + ws + "A" + ws + "B" + ws;
    EXPECT_EQ(trim_whitespace(text), std::string("A") + ws + "B") << "bytes of " << text;
  }
  // Not White_Space: zero-width space U+200B, NUL, and the lone continuation byte of U+0085.
  EXPECT_EQ(trim_whitespace("\xE2\x80\x8BX"), "\xE2\x80\x8BX");
  // The explicit length is needed because a plain literal would stop at the NUL and the trailing
  // zero byte would never reach the function.
  EXPECT_EQ(trim_whitespace(std::string("X\0", 2)), std::string("X\0", 2));
  EXPECT_EQ(trim_whitespace("X\x85"), "X\x85");
  // Input made only of whitespace trims down to the empty string.
  EXPECT_EQ(trim_whitespace(" \r\n\t "), "");
}

TEST(Utf8, AcceptsValidTextAndRejectsMalformedSequences) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"READY\n", true},
      {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xFF", false},
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xC3", false},              // cut short
      {"\xE4\xB8", false},
      {"\x80", false},              // stray continuation
  };
  // PrintToString shows the bytes escaped, so a failing malformed case can be told apart from the
  // others in the output.
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Numbers, FollowTheValidNumberRule) {
  // A single leading plus and leading zeros are accepted, and UINT64_MAX still fits.
  EXPECT_EQ(parse_u64("0"), 0u);
  EXPECT_EQ(parse_u64("+3"), 3u);
  EXPECT_EQ(parse_u64("007"), 7u);
  EXPECT_EQ(parse_u64("18446744073709551615"), UINT64_MAX);
  // Rejected: empty text, a bare or doubled sign, minus, trailing units, inner or leading blanks,
  // hex, one above UINT64_MAX, decimals and non-ASCII digits.
  for (const char* bad : {"", "+", "++3", "-1", "5s", "1 2", " 3", "0x10", "18446744073709551616",
                          "3.0", "\xD9\xA3" /* Arabic-Indic three */})
    EXPECT_EQ(parse_u64(bad), std::nullopt) << bad;
  // The 32-bit parser has the same rule with a bound of UINT32_MAX; one above it gives nullopt.
  EXPECT_EQ(parse_u32("4294967295"), UINT32_MAX);
  EXPECT_EQ(parse_u32("4294967296"), std::nullopt);
}

// UPLOAD matches as a prefix and is tried first, so anything starting with it is an upload, even
// "UPLOAD DOWNLOAD 3". DOWNLOAD and LATENCY need a separate argument. A bad number falls back to
// 10 seconds or 20 rounds. Matching is case-sensitive, and fields a command does not use stay 0.
TEST(Commands, AreRecognisedInOrderWithTheirDefaults) {
  struct Case {
    const char* trimmed;
    CommandKind kind;
    std::uint64_t seconds;
    std::uint32_t rounds;
  } cases[] = {
      {"UPLOAD", CommandKind::upload, 0, 0},
      {"UPLOAD 5", CommandKind::upload, 0, 0},
      {"UPLOADjunk", CommandKind::upload, 0, 0},
      {"UPLOAD DOWNLOAD 3", CommandKind::upload, 0, 0},
      {"upload", CommandKind::unknown, 0, 0},
      {"DOWNLOAD", CommandKind::unknown, 0, 0},
      {"DOWNLOAD 0", CommandKind::download, 0, 0},
      {"DOWNLOAD +3", CommandKind::download, 3, 0},
      {"DOWNLOAD   3 \t", CommandKind::download, 3, 0},
      {"DOWNLOAD abc", CommandKind::download, 10, 0},
      {"DOWNLOAD -1", CommandKind::download, 10, 0},
      {"DOWNLOAD 5s", CommandKind::download, 10, 0},
      {"DOWNLOAD 18446744073709551616", CommandKind::download, 10, 0},
      {"DOWNLOAD 18446744073709551615", CommandKind::download, UINT64_MAX, 0},
      {"DOWNLOADX 3", CommandKind::unknown, 0, 0},
      {"LATENCY", CommandKind::unknown, 0, 0},
      {"LATENCY 0", CommandKind::latency, 0, 0},
      {"LATENCY 3", CommandKind::latency, 0, 3},
      {"LATENCY many", CommandKind::latency, 0, 20},
      {"LATENCY 4294967296", CommandKind::latency, 0, 20},
      {"PING", CommandKind::unknown, 0, 0},
      {"", CommandKind::unknown, 0, 0},
  };
  for (const auto& c : cases) {
    // Blanks after the number ("DOWNLOAD   3 \t") still give 3, so the argument is trimmed again
    // here.
    auto command = parse_command(c.trimmed);
    EXPECT_EQ(command.kind, c.kind) << c.trimmed;
    EXPECT_EQ(command.seconds, c.seconds) << c.trimmed;
    EXPECT_EQ(command.rounds, c.rounds) << c.trimmed;
  }
}

// System errors read as their message plus "(os error N)". The protocol's and network's own codes
// show only their message.
TEST(ErrorText, ShowsSystemErrorsWithTheirNumberAndOurOwnAsTheyStand) {
  EXPECT_EQ(error_text(std::error_code(ECONNREFUSED, std::system_category())),
            "Connection refused (os error 111)");
  EXPECT_EQ(error_text(make_error_code(ProtocolError::invalid_utf8)),
            "stream did not contain valid UTF-8");
  EXPECT_EQ(error_text(make_error_code(NetError::write_zero)), "write zero");
  EXPECT_EQ(error_text(make_error_code(NetError::timed_out)), "timed out");
}

TEST(Clock, ElapsedTimesAreCutNeverRaised) {
  using namespace std::chrono;
  // 1999900 µs is 1999.9 ms and is cut to 1999, never rounded up; 999999 ns gives 0.
  EXPECT_EQ(whole_ms(microseconds(1999900)), 1999u);
  EXPECT_EQ(whole_ms(nanoseconds(999999)), 0u);
  auto t = steady::now();
  // A start later than now gives zero rather than a negative duration.
  EXPECT_EQ(since(t, t - seconds(1)), steady::duration::zero());
  EXPECT_DOUBLE_EQ(as_seconds(milliseconds(2500)), 2.5);
}

}  // namespace
}  // namespace korimbel
