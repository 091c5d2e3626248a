// The latency phase: one connection, PING_COUNT strictly sequential PING/PONG exchanges, the
// statistics of the answered ones.
#include "latency.hpp"

#include <cmath>
#include <limits>

#include <asio/co_spawn.hpp>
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

LatencyStats statistics(const std::vector<double>& samples) {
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

asio::awaitable<Expected<LatencyStats, std::string>> latency_phase(std::string ip,
                                                                   std::uint16_t port,
                                                                   Emitter& emitter,
                                                                   LatencyLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  CloseOnExit close_on_exit{socket};

  if (auto ec = co_await connect_within(socket, ip, port, limits.connect))
    co_return unexpected("Latency connect failed: " + error_text(ec));
  if (auto ec = co_await write_all(socket, fmt::format("LATENCY {}\n", PING_COUNT)))
    co_return unexpected("Latency send command failed: " + error_text(ec));

  LineReader reader(socket);
  std::string ready;
  if (auto read = co_await read_line_within(reader, socket, ready, limits.ready); !read)
    co_return unexpected("Latency read READY failed: " + error_text(read.error()));
  if (auto word = trim_whitespace(ready); word != READY_WORD)
    co_return unexpected(fmt::format("Expected READY, got: {}", word));

  auto log = logging::get(LATENCY_TARGET);
  std::vector<double> samples;
  samples.reserve(PING_COUNT);
  TimeLimit answer_limit(socket);
  const auto phase_start = steady::now();
  for (std::uint32_t i = 0; i < PING_COUNT; ++i) {
    const auto start = steady::now();
    if (auto ec = co_await write_all(socket, PING_LINE))
      co_return unexpected("Ping write failed: " + error_text(ec));
    // Nothing is drained: an answer that misses its limit becomes the next exchange's answer.
    std::string line;
    auto read = co_await read_line_within(reader, answer_limit, line, limits.ping);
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

  if (samples.empty()) co_return unexpected(std::string("All pings timed out"));
  const LatencyStats stats = statistics(samples);
  log->info("Latency: min={}ms avg={}ms max={}ms jitter={}ms ({} pings)",
            logging::two_decimals(stats.min_ms), logging::two_decimals(stats.avg_ms),
            logging::two_decimals(stats.max_ms), logging::two_decimals(stats.jitter_ms),
            samples.size());
  co_return stats;
}

}  // namespace

double jitter_sum(const std::vector<double>& samples) {
  double sum = -0.0;
  for (std::size_t i = 1; i < samples.size(); ++i) sum += std::fabs(samples[i] - samples[i - 1]);
  return sum;
}

asio::awaitable<Expected<LatencyStats, std::string>> measure_latency(std::string ip,
                                                                     std::uint16_t port,
                                                                     Emitter& emitter,
                                                                     LatencyLimits limits) {
  co_return co_await latency_phase(std::move(ip), port, emitter, limits);
}

}  // namespace korimbel
