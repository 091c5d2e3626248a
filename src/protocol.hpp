// The line protocol that the test server and the test client share: its words and sizes, the
// trimming and number rules, the recognition of a command line, the buffered line reader and the
// client's opening of an exchange.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>

#include "net.hpp"
#include "result.hpp"

namespace korimbel {

inline constexpr std::size_t LINE_BUFFER_SIZE = 8192;
// The longest line either side accepts, line feed excluded; a peer cannot grow a reader beyond it.
inline constexpr std::size_t MAX_LINE_LENGTH = LINE_BUFFER_SIZE;
inline constexpr std::size_t DATA_BLOCK_SIZE = 131072;
inline constexpr unsigned char FILLER_BYTE = 0x55;

inline constexpr std::string_view UPLOAD_WORD = "UPLOAD";
inline constexpr std::string_view DOWNLOAD_PREFIX = "DOWNLOAD ";
inline constexpr std::string_view LATENCY_PREFIX = "LATENCY ";
inline constexpr std::string_view READY_WORD = "READY";
inline constexpr std::string_view PING_WORD = "PING";
inline constexpr std::string_view PONG_WORD = "PONG";
inline constexpr std::string_view READY_LINE = "READY\n";
inline constexpr std::string_view PING_LINE = "PING\n";
inline constexpr std::string_view PONG_LINE = "PONG\n";

inline constexpr std::uint64_t DEFAULT_DOWNLOAD_SECS = 10;
inline constexpr std::uint32_t DEFAULT_LATENCY_ROUNDS = 20;

// ---- text rules ----------------------------------------------------------------------------

// Removes every Unicode White_Space character from both ends of UTF-8 text.
std::string_view trim_whitespace(std::string_view text);
// One or more decimal digits, an optional single leading '+', nothing else, within range.
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::uint32_t> parse_u32(std::string_view text);

enum class CommandKind { upload, download, latency, unknown };

struct Command {
  CommandKind kind = CommandKind::unknown;
  std::uint64_t seconds = 0;  // download only
  std::uint32_t rounds = 0;   // latency only
};

// Recognises an already trimmed command line: UPLOAD, then "DOWNLOAD ", then "LATENCY ".
Command parse_command(std::string_view trimmed);

// ---- errors ----------------------------------------------------------------------------------

enum class ProtocolError {
  invalid_utf8 = 1,
  line_too_long,
};
const std::error_category& protocol_category();
std::error_code make_error_code(ProtocolError e);

// ---- the line reader -------------------------------------------------------------------------

// A buffered reader over the reading side of one socket. Bytes it has taken from the socket and not
// yet handed out stay in its buffer for the next line; dropping the reader drops them.
class LineReader {
 public:
  explicit LineReader(tcp::socket& socket);

  // Appends one line (up to and including the first line feed, or up to the end of the stream) to
  // `line` and gives the number of bytes appended; 0 means the stream had ended. Fails on bytes that
  // are not UTF-8 and on a line longer than MAX_LINE_LENGTH without a line feed.
  asio::awaitable<Expected<std::size_t, std::error_code>> read_line(std::string& line);
  // The same over blocking reads of the caller's own: `read(data, size)` fills the buffer and gives
  // the number of bytes it read, 0 at the end of the stream, or an error (a passed time limit
  // among them; what this read had taken of the line is then lost).
  template <class Read>
  Expected<std::size_t, std::error_code> read_line_with(std::string& line, Read&& read) {
    const std::size_t start = line.size();
    for (;;) {
      if (auto done = step(line, start)) return std::move(*done);
      Expected<std::size_t, std::error_code> n = read(buffer_.data(), buffer_.size());
      if (!n) return fail(line, start, n.error());
      refilled(*n);
    }
  }
  // Whether the end of the stream has been seen; whoever reads the socket after the reader must
  // then read nothing more.
  bool ended() const { return ended_; }

 private:
  // What the buffered bytes make of the line that began at line[start]: its result once they
  // complete it (a line feed, the end of the stream, a fault), nothing when the buffer is empty and
  // must be refilled first. Both readers are this loop around their own way of refilling.
  std::optional<Expected<std::size_t, std::error_code>> step(std::string& line, std::size_t start);
  // A refill read that put `n` bytes into the buffer; 0 means the stream has ended.
  void refilled(std::size_t n);
  // A refill read that failed: the part of the line taken so far is dropped.
  Unexpected<std::error_code> fail(std::string& line, std::size_t start, std::error_code ec);
  // The line's result once it is complete: a fault when its bytes are not UTF-8.
  Expected<std::size_t, std::error_code> finish(std::string& line, std::size_t start);

  tcp::socket* socket_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  // Set once the stream has ended. Asio's reactor does not complete a second read after the end
  // of the stream has been seen (no new readiness edge comes), so it is never issued.
  bool ended_ = false;
};

// Reads one line as LineReader::read_line does, failing with "timed out" once `limit` has passed.
// What a cut-short read had already taken is lost; the rest stays in the reader and the socket.
asio::awaitable<Expected<std::size_t, std::error_code>> read_line_within(LineReader& reader,
                                                                         tcp::socket& socket,
                                                                         std::string& line,
                                                                         steady::duration limit);

// The client's opening of an exchange: connects to `ip`:`port` within `connect_limit`, sends the
// `command` line and awaits "READY" within `ready_limit`. Gives the reader that took the line, with
// whatever followed it, or the failure text: "<phase> connect failed: ...", "<phase> send command
// failed: ...", "<phase> read READY failed: ..." or "Expected READY, got: <line>".
asio::awaitable<Expected<LineReader, std::string>> open_exchange(
    tcp::socket& socket, const std::string& ip, std::uint16_t port, std::string_view phase,
    std::string_view command, steady::duration connect_limit, steady::duration ready_limit);

}  // namespace korimbel

template <>
struct std::is_error_code_enum<korimbel::ProtocolError> : std::true_type {};
