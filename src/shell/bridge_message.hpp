// The limits of one message on the command bridge, checked on its raw text before anything parses
// it. Any script in the page can post a message, and the JSON parser and writer recurse once per
// level of nesting: a deep enough message would overflow the main thread's stack and end the whole
// program. A command's arguments are one flat object, so the bounds leave ample room.
#pragma once

#include <cstddef>
#include <string_view>

namespace korimbel::shell {

inline constexpr std::size_t MAX_BRIDGE_MESSAGE_BYTES = 1 << 20;
inline constexpr std::size_t MAX_BRIDGE_MESSAGE_DEPTH = 64;

// Whether `text` is at most MAX_BRIDGE_MESSAGE_BYTES long and nests arrays and objects at most
// MAX_BRIDGE_MESSAGE_DEPTH deep. One pass without recursion; brackets inside strings do not count.
// Says nothing about whether the text is valid JSON: the parser decides that afterwards.
inline bool bridge_message_within_limits(std::string_view text) {
  if (text.size() > MAX_BRIDGE_MESSAGE_BYTES) return false;
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > MAX_BRIDGE_MESSAGE_DEPTH) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return true;
}

}  // namespace korimbel::shell
