// What the server and the client share of the line protocol: text rules, command recognition and
// the line reader, and the client's opening of an exchange.
#include "protocol.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "utf8.hpp"

namespace korimbel {

namespace {

// Every Unicode White_Space character in its UTF-8 form.
constexpr std::array<std::string_view, 25> WHITESPACE = {
    "\x09", "\x0A", "\x0B", "\x0C", "\x0D", "\x20",
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Gives the byte length of the whitespace character that opens `text`, or 0 if there is none. No
// table entry is a prefix of another, so the first match is the only one.
std::size_t leading_space(std::string_view text) {
  for (auto ws : WHITESPACE)
    if (text.starts_with(ws)) return ws.size();
  return 0;
}

// The same test at the end of `text`. It gives the length of one character, so a caller loops to
// strip a run of them.
std::size_t trailing_space(std::string_view text) {
  for (auto ws : WHITESPACE)
    if (text.ends_with(ws)) return ws.size();
  return 0;
}

// Accepts only an optional single '+' followed by ASCII digits. For example, "+42" gives 42, while
// "++1", "-1", " 7" and "" give nullopt. A value too big for U makes from_chars report out of
// range, which also gives nullopt.
template <class U>
std::optional<U> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  U value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

class ProtocolCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "korimbel.protocol"; }
  std::string message(int value) const override {
    switch (static_cast<ProtocolError>(value)) {
      case ProtocolError::invalid_utf8: return "stream did not contain valid UTF-8";
      case ProtocolError::line_too_long:
        return fmt::format("line longer than {} bytes without a line feed", MAX_LINE_LENGTH);
    }
    return "protocol error";
  }
};

}  // namespace

// Strips whole whitespace characters from both ends, one per loop pass. For example, "
// \xC2\xA0x\t" becomes "x".
std::string_view trim_whitespace(std::string_view text) {
  while (auto n = leading_space(text)) text.remove_prefix(n);
  while (auto n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  return parse_unsigned<std::uint64_t>(text);
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  return parse_unsigned<std::uint32_t>(text);
}

// Prefixes are tried in this order, so any text that starts with UPLOAD_WORD is an upload whatever
// follows it. For download and latency, an argument that is missing or not a plain unsigned number
// falls back to the default rather than failing the command.
Command parse_command(std::string_view trimmed) {
  if (trimmed.starts_with(UPLOAD_WORD)) return {CommandKind::upload};
  if (trimmed.starts_with(DOWNLOAD_PREFIX)) {
    auto secs = parse_u64(trim_whitespace(trimmed.substr(DOWNLOAD_PREFIX.size())));
    return {CommandKind::download, secs.value_or(DEFAULT_DOWNLOAD_SECS), 0};
  }
  if (trimmed.starts_with(LATENCY_PREFIX)) {
    auto rounds = parse_u32(trim_whitespace(trimmed.substr(LATENCY_PREFIX.size())));
    return {CommandKind::latency, 0, rounds.value_or(DEFAULT_LATENCY_ROUNDS)};
  }
  return {CommandKind::unknown};
}

const std::error_category& protocol_category() {
  static const ProtocolCategory category;
  return category;
}

std::error_code make_error_code(ProtocolError e) {
  return {static_cast<int>(e), protocol_category()};
}

// begin_ and end_ bound the bytes in buffer_ that have been read from the socket but not yet
// handed out.
LineReader::LineReader(tcp::socket& socket) : socket_(&socket), buffer_(LINE_BUFFER_SIZE) {}

// Moves buffered bytes up to and including the next line feed into `line`; the line feed counts
// toward the result but not toward MAX_LINE_LENGTH. For example, with 3 bytes already gathered
// after `start` and "ab\n" buffered, count is 3 and content is 3+3-1=5. Returns nullopt when the
// buffer runs dry with no line feed and the stream has not ended.
std::optional<Expected<std::size_t, std::error_code>> LineReader::step(std::string& line,
                                                                      std::size_t start) {
  while (begin_ != end_) {
    auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(begin_);
    auto last = buffer_.begin() + static_cast<std::ptrdiff_t>(end_);
    auto feed = std::find(first, last, '\n');
    bool found = feed != last;
    std::size_t count = static_cast<std::size_t>((found ? feed + 1 : last) - first);
    std::size_t content = line.size() - start + count - (found ? 1 : 0);
    // The overlong bytes are consumed and dropped, and `line` goes back to `start`. Any rest of
    // that line still in the stream then begins the next read.
    if (content > MAX_LINE_LENGTH) {
      begin_ += count;
      line.resize(start);
      return unexpected(make_error_code(ProtocolError::line_too_long));
    }
    line.append(&*first, count);
    begin_ += count;
    if (found) return finish(line, start);
  }
  if (ended_) return finish(line, start);
  return std::nullopt;
}

// A read of zero bytes marks the end of the stream. begin_ already equals end_ here, because step
// asks for a refill only after it has drained the buffer.
void LineReader::refilled(std::size_t n) {
  if (n == 0) {
    ended_ = true;
    return;
  }
  begin_ = 0;
  end_ = n;
}

Unexpected<std::error_code> LineReader::fail(std::string& line, std::size_t start,
                                             std::error_code ec) {
  line.resize(start);
  return unexpected(ec);
}

// Validates everything appended since `start`, line feed included. The returned size counts the
// line feed, and is 0 for a read at end of stream with nothing left.
Expected<std::size_t, std::error_code> LineReader::finish(std::string& line, std::size_t start) {
  if (!is_valid_utf8(std::string_view(line).substr(start))) {
    line.resize(start);
    return unexpected(make_error_code(ProtocolError::invalid_utf8));
  }
  return line.size() - start;
}

// `start` keeps whatever the caller already had in `line`; only this line's bytes are removed on
// failure.
asio::awaitable<Expected<std::size_t, std::error_code>> LineReader::read_line(std::string& line) {
  const std::size_t start = line.size();
  for (;;) {
    if (auto done = step(line, start)) co_return std::move(*done);
    std::error_code ec;
    std::size_t n = co_await socket_->async_read_some(
        asio::buffer(buffer_), asio::redirect_error(asio::use_awaitable, ec));
    // End of file becomes a zero-byte refill, so step returns the partial line, or an empty one,
    // instead of an error.
    if (ec == asio::error::eof) n = 0;
    else if (ec) co_return fail(line, start, ec);
    refilled(n);
  }
}

// The limit cancels the pending read, which then fails. That failure becomes "timed out" only if
// the limit really passed; a line that arrived in time is returned as read.
asio::awaitable<Expected<std::size_t, std::error_code>> read_line_within(LineReader& reader,
                                                                         tcp::socket& socket,
                                                                         std::string& line,
                                                                         steady::duration limit) {
  TimeLimit time_limit(socket);
  time_limit.arm(limit);
  auto result = co_await reader.read_line(line);
  if (time_limit.disarm() && !result) co_return unexpected(make_error_code(NetError::timed_out));
  co_return result;
}

// Connects, sends `command`, then waits up to `ready_limit` for one line that, once trimmed, must
// equal READY_WORD. The reader is returned so that bytes buffered after that line stay available
// to the caller.
asio::awaitable<Expected<LineReader, std::string>> open_exchange(
    tcp::socket& socket, const std::string& ip, std::uint16_t port, std::string_view phase,
    std::string_view command, steady::duration connect_limit, steady::duration ready_limit) {
  if (auto ec = co_await connect_within(socket, ip, port, connect_limit))
    co_return unexpected(fmt::format("{} connect failed: {}", phase, error_text(ec)));
  if (auto ec = co_await write_all(socket, command))
    co_return unexpected(fmt::format("{} send command failed: {}", phase, error_text(ec)));
  LineReader reader(socket);
  std::string ready;
  if (auto read = co_await read_line_within(reader, socket, ready, ready_limit); !read)
    co_return unexpected(fmt::format("{} read READY failed: {}", phase, error_text(read.error())));
  if (auto word = trim_whitespace(ready); word != READY_WORD)
    co_return unexpected(fmt::format("Expected READY, got: {}", word));
  co_return reader;
}

}  // namespace korimbel
