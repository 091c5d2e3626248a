// The line protocol that the test server and the test client share: its words and sizes, the
// trimming and number rules, the recognition of a command line, the buffered line reader, the error
// texts, and the small time limits the client puts on its socket waits.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include "result.hpp"
#include "utf8.hpp"

namespace korimbel {

using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;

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
  write_zero,
  line_too_long,
  timed_out,
  invalid_address,
};
const std::error_category& protocol_category();
std::error_code make_error_code(ProtocolError e);

// The display text of an error: system errors as "message (os error N)", others as their message.
std::string error_text(const std::error_code& ec);

// ---- I/O -------------------------------------------------------------------------------------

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
      if (begin_ == end_) {
        if (ended_) break;
        Expected<std::size_t, std::error_code> n = read(buffer_.data(), buffer_.size());
        if (!n) {
          line.resize(start);
          return unexpected(n.error());
        }
        if (*n == 0) {
          ended_ = true;
          break;
        }
        begin_ = 0;
        end_ = *n;
      }
      const Take taken = take(line, start);
      if (taken == Take::too_long) return unexpected(make_error_code(ProtocolError::line_too_long));
      if (taken == Take::line) break;
    }
    return finish(line, start);
  }
  // Whether the end of the stream has been seen; whoever reads the socket after the reader must
  // then read nothing more.
  bool ended() const { return ended_; }

 private:
  enum class Take { more, line, too_long };
  // Moves buffered bytes up to and including the next line feed onto `line`.
  Take take(std::string& line, std::size_t start);
  Expected<std::size_t, std::error_code> finish(std::string& line, std::size_t start);

  tcp::socket* socket_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  // Set once the stream has ended. Asio's reactor does not complete a second read after the end
  // of the stream has been seen (no new readiness edge comes), so it is never issued.
  bool ended_ = false;
};

// One read: what the socket holds, up to the size of `buffer`, at once when it holds anything, else
// once it does. The end of the stream is "end of file" in `ec`.
asio::awaitable<std::size_t> read_some(tcp::socket& socket, asio::mutable_buffer buffer,
                                       std::error_code& ec);
// One write: the bytes the socket accepts of `buffer`, at once when it has room, else once it has.
asio::awaitable<std::size_t> write_some(tcp::socket& socket, asio::const_buffer buffer,
                                        std::error_code& ec);
// Writes all of `bytes`; a write that accepts nothing is "write zero".
asio::awaitable<std::error_code> write_all(tcp::socket& socket, std::string_view bytes);

// Shuts down the sending direction (error ignored) and closes the socket.
void shutdown_and_close(tcp::socket& socket);

// Whatever way a phase or a handler leaves, the sending direction goes down before the socket
// closes.
struct CloseOnExit {
  tcp::socket& socket;
  ~CloseOnExit() { shutdown_and_close(socket); }
};

// A time limit on a socket's waits, armed again for each wait. When it passes before disarm(), the
// socket's pending operations are cancelled (or the socket closed, for a connect). Arming only
// moves a deadline: one timer wait stays pending and, when it fires early, waits again for the
// current deadline, so a run of short waits (the pings) costs no timer call each. Its handler runs
// on the socket's executor, so the socket must belong to the task's own worker (one thread), as
// every socket a task makes on its executor does.
class TimeLimit {
 public:
  enum class Action { cancel, close };
  explicit TimeLimit(tcp::socket& socket);
  ~TimeLimit();
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;

  void arm(steady::duration limit, Action action = Action::cancel);
  // Stops the limit; gives whether it had passed while armed.
  bool disarm();
  // Whether the limit has passed while armed, leaving it armed.
  bool passed() const { return state_->armed && state_->expired; }

 private:
  struct State {
    explicit State(tcp::socket& s) : socket(&s), timer(s.get_executor()) {}
    tcp::socket* socket;
    asio::steady_timer timer;
    steady::time_point deadline;
    Action action = Action::cancel;
    bool armed = false;
    bool expired = false;
    bool owner_gone = false;
    // The wait that counts; an earlier one that was cut short finds another number and ends.
    std::uint64_t wait_id = 0;
    bool waiting = false;
  };
  static void wait(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

// Fails a data transfer that makes no progress: ticks once a second and cancels the socket's pending
// operations once `limit` has gone by without a call to progress() and without a change in the
// number of bytes waiting unread in the socket (a reader that waits for a whole block before it
// reads sees a slow sender's bytes there first). Costs one increment per operation, no clock
// reading. Same executor rule as TimeLimit.
class StallGuard {
 public:
  StallGuard(tcp::socket& socket, steady::duration limit);
  ~StallGuard();
  StallGuard(const StallGuard&) = delete;
  StallGuard& operator=(const StallGuard&) = delete;

  void progress() { ++state_->counter; }
  bool expired() const { return state_->expired; }

 private:
  struct State {
    bool armed = true;
    bool expired = false;
    std::uint64_t counter = 0;
    std::uint64_t seen = 0;
    std::size_t unread = 0;
    int idle_ticks = 0;
    int limit_ticks = 0;
    tcp::socket* socket = nullptr;
    asio::steady_timer* timer = nullptr;
  };
  static void schedule(const std::shared_ptr<State>& state);

  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// Opens `socket` (a socket or an acceptor) for `protocol` with a descriptor that is close-on-exec
// from its first moment. Asio's own open makes it without the flag, and the web view starts
// processes of its own at any time: a descriptor without it would live on in them (a listening
// socket in a web process could take the server's connections, and keep the port bound).
template <class Socket>
void open_close_on_exec(Socket& socket, const tcp& protocol, std::error_code& ec) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec = std::error_code(errno, std::system_category());
    return;
  }
  ec = {};
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
}

// Client side: resolves `host` and connects to the first address that answers, within `limit`
// (the socket is closed when it passes, and the error is "timed out"). The host is taken as the
// connection text "host:port" reads: an IPv6 literal with or without brackets, an IPv4 literal or a
// name. An empty host is no host ("Host not found"), never the resolver's "this computer"; a host
// with a control character in it is refused before any lookup ("invalid address ..."), since the
// system's calls would read only up to a NUL and reach another address than the one written.
asio::awaitable<std::error_code> connect_within(tcp::socket& socket, std::string host,
                                                std::uint16_t port, steady::duration limit);
// Reads one line as LineReader::read_line does, failing with "timed out" once `limit` has passed.
// What a cut-short read had already taken is lost; the rest stays in the reader and the socket.
asio::awaitable<Expected<std::size_t, std::error_code>> read_line_within(LineReader& reader,
                                                                         tcp::socket& socket,
                                                                         std::string& line,
                                                                         steady::duration limit);
// The same with a limit of the caller's, kept over a run of reads.
asio::awaitable<Expected<std::size_t, std::error_code>> read_line_within(LineReader& reader,
                                                                         TimeLimit& time_limit,
                                                                         std::string& line,
                                                                         steady::duration limit);

// Time from `from` to `to`, zero when the clock reads earlier than `from`.
inline steady::duration since(steady::time_point from, steady::time_point to) {
  return to < from ? steady::duration::zero() : to - from;
}
inline std::uint64_t whole_ms(steady::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}
// Whole seconds plus nanoseconds / 1e9, as a 64-bit float.
inline double as_seconds(steady::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

}  // namespace korimbel

template <>
struct std::is_error_code_enum<korimbel::ProtocolError> : std::true_type {};
