// The latency phase of a test: 20 ping exchanges over one connection and their statistics.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "emitter.hpp"
#include "result.hpp"

namespace korimbel {

inline constexpr std::uint32_t PING_COUNT = 20;
inline constexpr std::chrono::seconds PING_TIMEOUT{2};
// The ping exchanges run on threads of their own, at most this many at once, made when first
// needed and kept; phases beyond them wait their turn.
inline constexpr std::size_t LATENCY_THREADS = 8;
inline constexpr const char* LATENCY_THREAD_NAME = "latency";

struct LatencyStats {
  double min_ms = 0.0;
  double avg_ms = 0.0;
  double max_ms = 0.0;
  double jitter_ms = 0.0;
};

// The waits the phase bounds: the connect, the "READY" line and each answer (PING_TIMEOUT; only
// tests shorten it).
struct LatencyLimits {
  std::chrono::steady_clock::duration ping = PING_TIMEOUT;
  std::chrono::steady_clock::duration connect = std::chrono::seconds(10);
  std::chrono::steady_clock::duration ready = std::chrono::seconds(10);
};

// Connects to `ip`:`port`, runs PING_COUNT ping exchanges and gives their statistics, or a failure
// text ("Latency connect failed: ...", "Expected READY, got: ...", "All pings timed out", ...,
// "Latency failed: ..." when no thread can be had for the exchanges).
// Emits one test-progress event per answered ping through `emitter`, which must outlive the call.
asio::awaitable<Expected<LatencyStats, std::string>> measure_latency(std::string ip,
                                                                     std::uint16_t port,
                                                                     Emitter& emitter,
                                                                     LatencyLimits limits = {});

// The figures of the answered pings' round-trip times (at least one): smallest, mean, largest, and
// the mean absolute difference between successive ones (0 with one).
LatencyStats latency_statistics(const std::vector<double>& samples);

// Sum of |later - earlier| over neighbouring samples in list order, from -0.0.
double jitter_sum(const std::vector<double>& samples);

}  // namespace korimbel
