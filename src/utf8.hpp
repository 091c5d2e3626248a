// One UTF-8 decoding step, shared by everything that checks or repairs text from outside: the
// protocol's lines, the history's text columns and the host name.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace korimbel {

struct Utf8Sequence {
  // A valid sequence: its length. Otherwise the length of the longest start of a valid sequence
  // (at least 1), which is what a decoder skips or replaces.
  std::size_t length;
  bool valid;
  // Invalid only because the text ended inside the sequence.
  bool truncated;
};

// The sequence that starts at `text[at]` (at < text.size()). Overlong forms, surrogates and code
// points above U+10FFFF are invalid.
inline Utf8Sequence next_utf8(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, true, false};
  std::size_t width = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false, false};
  }
  std::size_t good = 1;
  while (good < width) {
    if (at + good >= text.size()) return {good, false, true};
    const unsigned char b = byte(good);
    if (b < (good == 1 ? lo : 0x80) || b > (good == 1 ? hi : 0xBF)) return {good, false, false};
    ++good;
  }
  return {width, true, false};
}

inline bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto seq = next_utf8(text, i);
    if (!seq.valid) return false;
    i += seq.length;
  }
  return true;
}

// Every byte sequence that is not valid UTF-8 replaced by U+FFFD; everything else kept.
inline std::string sanitize_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto seq = next_utf8(text, i);
    if (seq.valid)
      out.append(text.substr(i, seq.length));
    else
      out += "\xEF\xBF\xBD";
    i += seq.length;
  }
  return out;
}

// `text` as it is when it is valid UTF-8, else sanitized: for bytes from outside (names from the
// network, file paths) on their way to what takes only text (the page, GLib, the peer list, the
// log).
inline std::string utf8_text(std::string text) {
  return is_valid_utf8(text) ? std::move(text) : sanitize_utf8(text);
}

}  // namespace korimbel
