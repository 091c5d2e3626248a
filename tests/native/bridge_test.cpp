// What the command bridge refuses before it parses a message, and how much of an unmatched name it
// repeats.
#include <string>

#include <gtest/gtest.h>

#include "invocation.hpp"
#include "shell/bridge_message.hpp"
#include "utf8.hpp"

namespace korimbel::shell {
namespace {

// Tests that the bridge refuses a message by nesting depth (at most 64 levels, counted outside
// strings) or by total size before any parsing, and that an unknown command name is repeated only
// up to MAX_ECHOED_NAME_BYTES bytes, cut at a character boundary and followed by an ellipsis.
// nested(3) gives "[[[]]]".
std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

// An invocation whose arguments nest `depth` levels below the message's own object.
std::string invoke_with_args_depth(std::size_t depth) {
  // The message's own braces are one level, so arguments 64 deep make 65 levels and are refused,
  // while 63 deep make exactly 64.
  return R"({"kind":"invoke","cmd":"run_test","args":)" + nested(depth) + "}";
}

TEST(BridgeMessage, LimitsOnDepthAndSizeBeforeParsing) {
  struct Case {
    const char* name;
    std::string text;
    bool within;
  };
  const std::string flat_args =
      R"({"kind":"invoke","cmd":"run_test","args":{"targetIp":"10.0.0.2","targetPort":15201,)"
      R"("remoteName":"PC","durationSecs":10}})";
  // The escaped-backslash case closes its string after "\\", so its 69 '[' plus the outer brace
  // reach 70 levels. In the size cases the surrounding {"cmd":"...' "} adds 10 bytes, so MAX-10
  // letters total exactly the bound.
  const Case cases[] = {
      {"an ordinary invocation", flat_args, true},
      {"a listen message", R"({"kind":"listen","event":"test-progress"})", true},
      {"not JSON at all is the parser's to refuse", "nonsense", true},
      {"64 levels", nested(64), true},
      {"65 levels", nested(65), false},
      {"arguments 64 levels deep inside the message", invoke_with_args_depth(64), false},
      {"arguments 63 levels deep inside the message", invoke_with_args_depth(63), true},
      // The message that overflowed the stack: about 80,000 levels in about 160 KB.
      {"80,000 levels", nested(80000), false},
      {"only opening brackets", std::string(100, '{'), false},
      {"brackets inside a string do not nest",
       R"({"kind":"invoke","cmd":")" + std::string(1000, '[') + R"("})", true},
      {"an escaped quote does not end the string",
       R"({"cmd":"\")" + std::string(1000, '{') + R"("})", true},
      {"an escaped backslash does end it", R"({"cmd":"\\")" + nested(70).substr(1) + "}", false},
      {"exactly the size bound", R"({"cmd":")" + std::string(MAX_BRIDGE_MESSAGE_BYTES - 10, 'a') + R"("})",
       true},
      {"one byte over the size bound",
       R"({"cmd":")" + std::string(MAX_BRIDGE_MESSAGE_BYTES - 9, 'a') + R"("})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bridge_message_within_limits(c.text), c.within) << c.name;
}

TEST(BridgeMessage, UnmatchedNameEchoedShortAndWhole) {
  EXPECT_EQ(command_not_found_text("no_such_command"), "command no_such_command not found");
  const std::string at_bound(MAX_ECHOED_NAME_BYTES, 'n');
  EXPECT_EQ(command_not_found_text(at_bound), "command " + at_bound + " not found");

  // A 50 MiB name must not be echoed back in full.
  const std::string huge(50 << 20, 'x');
  const std::string text = command_not_found_text(huge);
  EXPECT_LE(text.size(), MAX_ECHOED_NAME_BYTES + 32);
  // The name is cut to exactly MAX_ECHOED_NAME_BYTES bytes and then U+2026 is appended.
  EXPECT_EQ(text, "command " + std::string(MAX_ECHOED_NAME_BYTES, 'x') + "\u2026 not found");

  // A character that the bound would split is left out whole: the text stays UTF-8.
  for (std::size_t lead : {MAX_ECHOED_NAME_BYTES - 1, MAX_ECHOED_NAME_BYTES - 2,
                           MAX_ECHOED_NAME_BYTES - 3}) {
    // With lead at one to three bytes below the bound, the 4-byte emoji would cross it, so the
    // output stops after the a's.
    const std::string name = std::string(lead, 'a') + "\U0001F600\u4e2d\u00e9" + std::string(300, 'b');
    const std::string cut = command_not_found_text(name);
    EXPECT_TRUE(is_valid_utf8(cut)) << lead;
    EXPECT_EQ(cut, "command " + std::string(lead, 'a') + "\u2026 not found") << lead;
  }
}

}  // namespace
}  // namespace korimbel::shell
