// What the test server and the test client do with their sockets, apart from what they say over
// them: reads and writes that go straight to the socket, closing, the time limits on a socket's
// waits, connecting to a peer, the error texts, and the clock arithmetic of elapsed times.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <sys/socket.h>
#include <unistd.h>

namespace korimbel {

using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;

// ---- errors ----------------------------------------------------------------------------------

enum class NetError {
  write_zero = 1,
  timed_out,
  invalid_address,
};
const std::error_category& net_category();
std::error_code make_error_code(NetError e);

// The display text of an error: system errors as "message (os error N)", others as their message.
std::string error_text(const std::error_code& ec);

// ---- I/O -------------------------------------------------------------------------------------

// One read: what the socket holds, up to the size of `buffer`, at once when it holds anything, else
// once it does. The end of the stream is "end of file" in `ec`.
asio::awaitable<std::size_t> read_some(tcp::socket& socket, asio::mutable_buffer buffer,
                                       std::error_code& ec);
// One write: the bytes the socket accepts of `buffer`, at once when it has room, else once it has.
asio::awaitable<std::size_t> write_some(tcp::socket& socket, asio::const_buffer buffer,
                                        std::error_code& ec);
// Writes all of `bytes`; a write that accepts nothing is "write zero".
asio::awaitable<std::error_code> write_all(tcp::socket& socket, std::string_view bytes);

// A loop of reads or writes whose socket is always ready never waits: it posts itself to its
// worker once every YIELD_EVERY operations, so that the worker's other tasks run now and then.
inline constexpr std::uint64_t YIELD_EVERY = 64;

// Shuts down the sending direction (error ignored) and closes the socket.
void shutdown_and_close(tcp::socket& socket);

// Whatever way a phase or a handler leaves, the sending direction goes down before the socket
// closes.
struct CloseOnExit {
  tcp::socket& socket;
  ~CloseOnExit() { shutdown_and_close(socket); }
};

// ---- deadlines -------------------------------------------------------------------------------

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
  // The calls to progress() so far.
  std::uint64_t progress_count() const { return state_->counter; }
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

// ---- connecting ------------------------------------------------------------------------------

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

// ---- elapsed times ---------------------------------------------------------------------------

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
struct std::is_error_code_enum<korimbel::NetError> : std::true_type {};
