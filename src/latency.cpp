// The latency phase: one connection, PING_COUNT strictly sequential PING/PONG exchanges, the
// statistics of the answered ones.
#include "latency.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <system_error>
#include <thread>

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "json.hpp"
#include "logging.hpp"
#include "protocol.hpp"
#include "records.hpp"

namespace korimbel {

namespace {

constexpr const char* LATENCY_TARGET = "korimbel_lib::latency";

// ---- the latency threads -------------------------------------------------------------------

// The ping exchanges run on threads of their own (see ping_exchanges): a few, each made when first
// needed and then kept. Their number is bounded, so that a crowd of tests cannot use up the
// threads the process may have; and a thread that stays is one the scheduler has already placed,
// where a fresh thread for each phase was placed anew every time. Left free on loopback (see
// bench/engine_bench), our client against a blocking server took 1.2 to 2.9 times the blocking
// pair's round trip from one run to the next with a fresh thread per phase, 1.1 to 1.2 times with
// kept ones. A phase holds one from before it connects until after its last exchange; a phase that
// finds all of them held waits, suspended, for the first to come free.
class LatencyThreads {
 public:
  struct Slot {
    std::binary_semaphore go{0};
    // Runs on the thread; it releases the slot itself, before it hands its result over.
    std::function<void(Slot*)> job;
  };
  // Hands a slot to a waiting phase; called with no lock held.
  using Waiter = std::function<void(Slot*)>;

  // Gives `waiter` a slot, now or once one comes free. Fails with the system's error only when no
  // latency thread exists and none can be started: with one at least, the phase waits its turn.
  std::error_code reserve(Waiter waiter) {
    std::unique_lock lock(mutex_);
    if (Slot* slot = take_idle()) {
      lock.unlock();
      waiter(slot);
      return {};
    }
    if (started_ >= LATENCY_THREADS) {
      waiting_.push_back(std::move(waiter));
      return {};
    }
    ++started_;
    lock.unlock();
    auto slot = std::make_unique<Slot>();
    try {
      std::thread([this, s = slot.get()] { serve(s); }).detach();
    } catch (const std::system_error& e) {
      lock.lock();
      --started_;
      if (Slot* idle = take_idle()) {
        lock.unlock();
        waiter(idle);
        return {};
      }
      if (started_ == 0) return std::error_code(e.code().value(), std::system_category());
      waiting_.push_back(std::move(waiter));
      return {};
    }
    waiter(slot.release());  // the thread's for good
    return {};
  }

  // Gives a slot that is done with to the longest-waiting phase, or keeps it idle.
  void release(Slot* slot) {
    std::unique_lock lock(mutex_);
    if (waiting_.empty()) {
      idle_.push_back(slot);
      return;
    }
    Waiter next = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    next(slot);
  }

 private:
  // The one that ran last: it is the most likely to be where the scheduler keeps it warm.
  Slot* take_idle() {
    if (idle_.empty()) return nullptr;
    Slot* slot = idle_.back();
    idle_.pop_back();
    return slot;
  }

  void serve(Slot* slot) {
    pthread_setname_np(pthread_self(), LATENCY_THREAD_NAME);
    for (;;) {
      slot->go.acquire();
      // Taken out first: once released, the slot is the next phase's, job and all.
      auto job = std::exchange(slot->job, nullptr);
      job(slot);
    }
  }

  std::mutex mutex_;
  std::vector<Slot*> idle_;
  std::deque<Waiter> waiting_;
  std::size_t started_ = 0;
};

LatencyThreads& latency_threads() {
  // Never freed: its threads run until the process ends.
  static auto* threads = new LatencyThreads();
  return *threads;
}

// A latency thread held by one phase. Dropped unused, it goes back at once.
class Lease {
 public:
  explicit Lease(LatencyThreads::Slot* slot) : slot_(slot) {}
  Lease(Lease&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (slot_) latency_threads().release(slot_);
  }

  // Runs `fn` on the thread and resumes the awaiting task on its own worker with the result (or the
  // exception that `fn` left by). The thread goes back as soon as `fn` is done, before the task
  // resumes: a test that follows at once finds it free.
  template <class F>
  asio::awaitable<std::invoke_result_t<F>> run(F fn) {
    using R = std::invoke_result_t<F>;
    struct Outcome {
      std::optional<R> value;
      std::exception_ptr error;
    };
    LatencyThreads::Slot* slot = std::exchange(slot_, nullptr);
    auto outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
        [slot](auto handler, F f) {
          auto work = asio::make_work_guard(asio::get_associated_executor(handler));
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          slot->job = [f = std::move(f), shared, work](LatencyThreads::Slot* self) mutable {
            Outcome o;
            try {
              o.value.emplace(f());
            } catch (...) {
              o.error = std::current_exception();
            }
            latency_threads().release(self);
            asio::post(work.get_executor(), [shared, o = std::move(o)]() mutable {
              (*shared)(std::move(o));
            });
          };
          slot->go.release();
        },
        asio::use_awaitable, std::move(fn));
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return std::move(*outcome.value);
  }

 private:
  LatencyThreads::Slot* slot_;
};

// Waits, suspended, for a latency thread; fails only when none can be had (see reserve()).
asio::awaitable<Expected<Lease, std::error_code>> reserve_latency_thread() {
  struct Granted {
    std::error_code refused;
    LatencyThreads::Slot* slot = nullptr;
  };
  auto granted = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Granted)>(
      [](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        // Either way the answer goes through the task's own worker, never from in here.
        auto refused = latency_threads().reserve([shared, work](LatencyThreads::Slot* s) {
          asio::post(work.get_executor(), [shared, s] { (*shared)(Granted{{}, s}); });
        });
        if (refused)
          asio::post(work.get_executor(), [shared, refused] { (*shared)(Granted{refused}); });
      },
      asio::use_awaitable);
  if (granted.refused) co_return unexpected(granted.refused);
  co_return Lease(granted.slot);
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
  auto thread = co_await reserve_latency_thread();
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
