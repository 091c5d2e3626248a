// The latency phase of a test: 20 ping exchanges over one connection and their statistics.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "emitter.hpp"
#include "result.hpp"

namespace korimbel {

inline constexpr std::uint32_t PING_COUNT = 20;
inline constexpr std::chrono::seconds PING_TIMEOUT{2};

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
// text ("Latency connect failed: ...", "Expected READY, got: ...", "All pings timed out", ...).
// Emits one test-progress event per answered ping through `emitter`, which must outlive the call.
asio::awaitable<Expected<LatencyStats, std::string>> measure_latency(std::string ip,
                                                                     std::uint16_t port,
                                                                     Emitter& emitter,
                                                                     LatencyLimits limits = {});

// Sum of |later - earlier| over neighbouring samples in list order, from -0.0.
double jitter_sum(const std::vector<double>& samples);

}  // namespace korimbel
