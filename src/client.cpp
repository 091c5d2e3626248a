// The upload and download phases of a test and their progress points.
#include "client.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "json.hpp"
#include "net.hpp"
#include "protocol.hpp"
#include "records.hpp"

namespace korimbel {

namespace {

// The download's reader is woken once this much time's worth of bytes, at the rate of the last
// progress interval, is waiting (at most MAX_LOW_WATERMARK). Woken for every segment that
// arrived, as it is by default, the client spent on loopback about twice the processor time per
// byte that it spends so (three to four times the user-mode time: the readiness wait, the hand-off
// to the coroutine, a read that finds nothing), and the server, whose sends wake it, paid for the
// wake-ups too. The span is short next to the 100 ms
// between progress points, and the rate is the stream's own, so that a slow stream's points come
// on time; the first interval runs with the system's default (any byte), before the rate is known
// and while the receive buffer is still growing to the stream's needs.
constexpr std::chrono::milliseconds WAKE_SPAN{25};

// A stream that slows down all at once can leave fewer bytes waiting than the mark asks for: the
// reader would sleep, and the progress points stop, until they add up. Once a progress interval
// has gone by without a read while bytes are waiting, the mark drops to one byte, which wakes the
// reader at once; the next progress point sets it again from the new rate. The reads are the
// calls to the stream's StallGuard's progress(), which must outlive this. One timer wait per
// interval, on the socket's executor (as StallGuard's).
class LowWatermark {
 public:
  LowWatermark(tcp::socket& socket, const StallGuard& stall)
      : timer_(socket.get_executor()), state_(std::make_shared<State>()) {
    state_->socket = &socket;
    state_->stall = &stall;
    state_->timer = &timer_;
    schedule(state_);
  }
  ~LowWatermark() {
    state_->armed = false;
    timer_.cancel();
  }
  LowWatermark(const LowWatermark&) = delete;
  LowWatermark& operator=(const LowWatermark&) = delete;

  void set(int bytes) {
    std::error_code ignored;
    state_->socket->set_option(tcp::socket::receive_low_watermark(bytes), ignored);
    state_->raised = bytes > 1;
  }

 private:
  struct State {
    bool armed = true;
    bool raised = false;
    std::uint64_t seen = 0;
    tcp::socket* socket = nullptr;
    const StallGuard* stall = nullptr;
    asio::steady_timer* timer = nullptr;
  };
  static void schedule(const std::shared_ptr<State>& state) {
    state->timer->expires_after(PROGRESS_INTERVAL);
    state->timer->async_wait([state](std::error_code ec) {
      if (ec || !state->armed) return;
      std::error_code ignored;
      const std::uint64_t reads = state->stall->progress_count();
      if (state->raised && reads == state->seen && state->socket->available(ignored) > 0) {
        state->socket->set_option(tcp::socket::receive_low_watermark(1), ignored);
        state->raised = false;
      }
      state->seen = reads;
      schedule(state);
    });
  }

  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace

int download_low_watermark(double mbps) {
  const double bytes = mbps * 1e6 / 8.0 * std::chrono::duration<double>(WAKE_SPAN).count();
  if (!(bytes >= 1.0)) return 1;
  return static_cast<int>(std::min(bytes, static_cast<double>(MAX_LOW_WATERMARK)));
}

std::optional<std::string> upload_length_refusal(std::uint64_t duration_secs) {
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(steady::time_point::max() -
                                                                     steady::now());
  if (duration_secs > static_cast<std::uint64_t>(room.count()) - 3600)
    return fmt::format("Upload length too large: {} seconds", duration_secs);
  return std::nullopt;
}

bool ended_early(steady::duration ran, std::uint64_t duration_secs) {
  const double length = static_cast<double>(duration_secs);
  const double bound = std::max(EARLY_END_MIN_SECS, EARLY_END_SHARE * length);
  return as_seconds(ran) < length - bound;
}

double smooth(double smoothed_mbps, double instant_mbps) {
  if (smoothed_mbps == 0.0) return instant_mbps;
  return SMOOTHING_KEEP * smoothed_mbps + SMOOTHING_TAKE * instant_mbps;
}

double rate_mbps(std::uint64_t total_bytes, std::uint64_t phase_ms) {
  return static_cast<double>(total_bytes) * 8.0 / (static_cast<double>(phase_ms) / 1000.0) /
         1000000.0;
}

bool ProgressMeter::add(std::uint64_t bytes, Emitter& emitter) {
  total_bytes += bytes;
  interval_bytes += bytes;
  if (whole_ms(since(last_report, steady::now())) < static_cast<std::uint64_t>(PROGRESS_INTERVAL.count()))
    return false;
  const double interval = as_seconds(since(last_report, steady::now()));
  instant_mbps = static_cast<double>(interval_bytes) * 8.0 / interval / 1000000.0;
  smoothed_mbps = smooth(smoothed_mbps, instant_mbps);
  const std::uint64_t elapsed_ms = time_offset_ms + whole_ms(since(phase_start, steady::now()));
  emitter.emit("test-progress", to_json(TestProgress{phase, elapsed_ms, smoothed_mbps}));
  // Read after the emit, so that the emit's own time falls into the next interval.
  interval_bytes = 0;
  last_report = steady::now();
  return true;
}

asio::awaitable<Expected<PhaseResult, std::string>> run_upload(std::string ip, std::uint16_t port,
                                                               std::uint64_t duration_secs,
                                                               Emitter& emitter,
                                                               ThroughputLimits limits) {
  if (auto refused = upload_length_refusal(duration_secs))
    co_return unexpected(std::move(*refused));

  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  CloseOnExit close_on_exit{socket};
  // Nothing is read after "READY": what the reader took behind it is dropped uncounted.
  if (auto opened = co_await open_exchange(socket, ip, port, "Upload",
                                           fmt::format("UPLOAD {}\n", duration_secs),
                                           limits.connect, limits.ready);
      !opened)
    co_return unexpected(std::move(opened).error());

  const std::vector<char> buffer(DATA_BLOCK_SIZE, static_cast<char>(FILLER_BYTE));
  ProgressMeter meter{"upload", 0};
  meter.phase_start = steady::now();
  const auto deadline =
      steady::now() + std::chrono::seconds(static_cast<std::chrono::seconds::rep>(duration_secs));
  meter.last_report = steady::now();
  {
    StallGuard stall(socket, limits.stall);
    for (std::uint64_t writes = 1; steady::now() < deadline; ++writes) {
      // One write of the whole buffer, counting what the socket accepted; the next one offers the
      // buffer from its start again.
      std::error_code ec;
      std::size_t n = co_await write_some(socket, asio::buffer(buffer), ec);
      if (!ec && n == 0) ec = make_error_code(NetError::write_zero);
      if (ec) {
        if (stall.expired()) ec = make_error_code(NetError::timed_out);
        co_return unexpected("Upload write failed: " + error_text(ec));
      }
      stall.progress();
      meter.add(n, emitter);
      // A socket that always has room never makes a write wait; let the worker's other tasks run
      // now and then.
      if (writes % YIELD_EVERY == 0) co_await asio::post(executor, asio::use_awaitable);
    }
  }
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  const std::uint64_t phase_ms = whole_ms(since(meter.phase_start, steady::now()));
  co_return PhaseResult{rate_mbps(meter.total_bytes, phase_ms), phase_ms, meter.total_bytes};
}

asio::awaitable<Expected<PhaseResult, std::string>> run_download(std::string ip, std::uint16_t port,
                                                                 std::uint64_t duration_secs,
                                                                 std::uint64_t time_offset_ms,
                                                                 Emitter& emitter,
                                                                 ThroughputLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  CloseOnExit close_on_exit{socket};
  // The stream is read from the socket: what the reader took behind "READY" is dropped uncounted.
  auto opened = co_await open_exchange(socket, ip, port, "Download",
                                       fmt::format("DOWNLOAD {}\n", duration_secs),
                                       limits.connect, limits.ready);
  if (!opened) co_return unexpected(std::move(opened).error());

  std::vector<char> buffer(DATA_BLOCK_SIZE);
  ProgressMeter meter{"download", time_offset_ms};
  meter.phase_start = steady::now();
  meter.last_report = steady::now();
  if (!opened->ended()) {
    StallGuard stall(socket, limits.stall);
    LowWatermark mark(socket, stall);
    for (std::uint64_t reads = 1;; ++reads) {
      std::error_code ec;
      std::size_t n = co_await read_some(socket, asio::buffer(buffer), ec);
      if (ec == asio::error::eof || (!ec && n == 0)) break;
      if (ec) {
        if (stall.expired()) ec = make_error_code(NetError::timed_out);
        co_return unexpected("Download read error: " + error_text(ec));
      }
      stall.progress();
      if (meter.add(n, emitter)) mark.set(download_low_watermark(meter.instant_mbps));
      // A socket that always holds bytes never makes a read wait; as with the upload's writes.
      if (reads % YIELD_EVERY == 0) co_await asio::post(executor, asio::use_awaitable);
    }
  }
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  const steady::duration ran = since(meter.phase_start, steady::now());
  if (ended_early(ran, duration_secs))
    co_return unexpected(fmt::format(
        "Download failed: the server closed the connection after {:.1f} of {} s",
        std::floor(as_seconds(ran) * 10.0) / 10.0, duration_secs));
  const std::uint64_t phase_ms = whole_ms(ran);
  co_return PhaseResult{rate_mbps(meter.total_bytes, phase_ms), phase_ms, meter.total_bytes};
}

}  // namespace korimbel
