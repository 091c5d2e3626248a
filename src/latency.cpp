// The latency phase: one connection, PING_COUNT strictly sequential PING/PONG exchanges, the
// statistics of the answered ones.
#include "latency.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "json.hpp"
#include "logging.hpp"
#include "net.hpp"
#include "protocol.hpp"
#include "records.hpp"
#include "runtime.hpp"

namespace korimbel {

namespace {

constexpr const char* LATENCY_TARGET = "korimbel_lib::latency";

// The ping exchanges run on threads of their own (see ping_exchanges), kept and bounded as
// runtime::OwnThreads keeps them. Left free on loopback (see bench/engine_bench), our client
// against a blocking server took 1.2 to 2.9 times the blocking pair's round trip from one run to
// the next with a fresh thread per phase, 1.1 to 1.2 times with kept ones. A phase holds one from
// before it connects until after its last exchange.
runtime::OwnThreads& latency_threads() {
  // Never freed: its threads run until the process ends.
  static auto* threads = new runtime::OwnThreads(LATENCY_THREADS, LATENCY_THREAD_NAME);
  return *threads;
}

std::error_code last_error() { return std::error_code(errno, asio::error::get_system_category()); }

// The exchanges' socket while it is out of the runtime's reactor, in blocking mode: one send and
// one recv per exchange, as the plainest client makes them. The time limit is the socket's own
// receive time-out, so that a read costs no extra call for it.
class BlockingSocket {
 public:
  BlockingSocket(int fd, steady::duration limit) : fd_(fd), limit_(limit) {
    flags_ = ::fcntl(fd_, F_GETFL);
    if (flags_ >= 0) ::fcntl(fd_, F_SETFL, flags_ & ~O_NONBLOCK);
    set_timeout(limit_);
  }
  ~BlockingSocket() {
    if (flags_ >= 0) ::fcntl(fd_, F_SETFL, flags_);
  }
  BlockingSocket(const BlockingSocket&) = delete;
  BlockingSocket& operator=(const BlockingSocket&) = delete;

  std::error_code send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n == 0) {
        return make_error_code(NetError::write_zero);
      } else if (errno != EINTR) {
        return last_error();
      }
    }
    return {};
  }

  // One read that ends by `deadline` at the latest, failing then with "timed out".
  Expected<std::size_t, std::error_code> recv_until(char* data, std::size_t size,
                                                    steady::time_point deadline) {
    for (;;) {
      const auto left = deadline - steady::now();
      if (left <= steady::duration::zero())
        return unexpected(make_error_code(NetError::timed_out));
      // The read that follows its ping at once keeps the standing limit: it then ends at most that
      // moment late, never early, and needs no call to move the limit.
      const auto wanted = left >= limit_ - STANDING_SLACK ? limit_ : left;
      if (wanted != timeout_ && !set_timeout(wanted)) return unexpected(last_error());
      const ssize_t n = ::recv(fd_, data, size, 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return unexpected(make_error_code(NetError::timed_out));
      if (errno != EINTR) return unexpected(last_error());
    }
  }

 private:
  static constexpr auto STANDING_SLACK = std::chrono::milliseconds(1);

  bool set_timeout(steady::duration limit) {
    // Rounded up, and never zero, which would mean no limit at all.
    auto us = std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::microseconds>(limit).count());
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
    timeout_ = limit;
    return true;
  }

  int fd_;
  int flags_ = -1;
  steady::duration limit_;
  steady::duration timeout_{};
};

// The ping exchanges, on a latency thread with plain blocking calls: through the runtime's
// reactor and scheduler our client's side of a loopback round trip took a tenth longer than a
// blocking client's (see bench/engine_bench), and that time would be in the figure the user reads.
Expected<std::vector<double>, std::string> ping_exchanges(int fd, LineReader& reader,
                                                          Emitter& emitter, steady::duration limit,
                                                          steady::time_point phase_start) {
  auto log = logging::get(LATENCY_TARGET);
  BlockingSocket socket(fd, limit);
  std::vector<double> samples;
  samples.reserve(PING_COUNT);
  for (std::uint32_t i = 0; i < PING_COUNT; ++i) {
    const auto start = steady::now();
    if (auto ec = socket.send_all(PING_LINE))
      return unexpected("Ping write failed: " + error_text(ec));
    // Nothing is drained: an answer that misses its limit becomes the next exchange's answer.
    const auto deadline = steady::now() + limit;
    std::string line;
    auto read = reader.read_line_with(line, [&](char* data, std::size_t size) {
      return socket.recv_until(data, size, deadline);
    });
    if (read && trim_whitespace(line) == PONG_WORD) {
      const auto answered = steady::now();
      const double rtt_ms = as_seconds(since(start, answered)) * 1000.0;
      samples.push_back(rtt_ms);
      emitter.emit("test-progress",
                   to_json(TestProgress{"latency", whole_ms(since(phase_start, steady::now())),
                                        rtt_ms}));
    } else {
      log->warn("Ping timed out or failed");
    }
  }
  return samples;
}

// Gives a socket that was taken out of the runtime back to it, so that it closes as every other.
struct GiveBack {
  tcp::socket& socket;
  tcp::socket::protocol_type protocol;
  int fd;
  ~GiveBack() {
    std::error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) {
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }
};

}  // namespace

LatencyStats latency_statistics(const std::vector<double>& samples) {
  LatencyStats stats;
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  double sum = -0.0;
  for (double s : samples) min = std::fmin(min, s);
  for (double s : samples) max = std::fmax(max, s);
  for (double s : samples) sum += s;
  stats.min_ms = min;
  stats.max_ms = max;
  stats.avg_ms = sum / static_cast<double>(samples.size());
  stats.jitter_ms = samples.size() == 1
                        ? 0.0
                        : jitter_sum(samples) / static_cast<double>(samples.size() - 1);
  return stats;
}

double jitter_sum(const std::vector<double>& samples) {
  double sum = -0.0;
  for (std::size_t i = 1; i < samples.size(); ++i) sum += std::fabs(samples[i] - samples[i - 1]);
  return sum;
}

asio::awaitable<Expected<LatencyStats, std::string>> measure_latency(std::string ip,
                                                                     std::uint16_t port,
                                                                     Emitter& emitter,
                                                                     LatencyLimits limits) {
  // Held before the connection is made: a phase that waits its turn must not keep a connection
  // open meanwhile, which the server would close after its own limit.
  auto thread = co_await latency_threads().reserve();
  if (!thread) co_return unexpected("Latency failed: " + error_text(thread.error()));

  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  CloseOnExit close_on_exit{socket};

  auto reader = co_await open_exchange(socket, ip, port, "Latency",
                                       fmt::format("LATENCY {}\n", PING_COUNT), limits.connect,
                                       limits.ready);
  if (!reader) co_return unexpected(std::move(reader).error());

  // Out of the reactor, the socket is the exchanges' thread's alone until it is done: this task
  // only waits for it. A socket the reactor still watched would wake this worker at every answer,
  // which costs a third of a loopback round trip.
  const auto phase_start = steady::now();
  std::error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  const int fd = socket.release(ec);
  if (ec) co_return unexpected("Ping write failed: " + error_text(ec));
  GiveBack give_back{socket, protocol, fd};
  auto samples = co_await thread->run(
      [&] { return ping_exchanges(fd, *reader, emitter, limits.ping, phase_start); });
  if (!samples) co_return unexpected(std::move(samples).error());

  if (samples->empty()) co_return unexpected(std::string("All pings timed out"));
  const LatencyStats stats = latency_statistics(*samples);
  logging::get(LATENCY_TARGET)
      ->info("Latency: min={}ms avg={}ms max={}ms jitter={}ms ({} pings)",
             logging::two_decimals(stats.min_ms), logging::two_decimals(stats.avg_ms),
             logging::two_decimals(stats.max_ms), logging::two_decimals(stats.jitter_ms),
             samples->size());
  co_return stats;
}

}  // namespace korimbel
