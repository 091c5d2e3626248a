// The throughput phases of a test: the upload and the download against a peer's test server, each
// over a connection of its own, with smoothed progress points at most every 100 ms.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "emitter.hpp"
#include "result.hpp"

namespace korimbel {

inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{100};
inline constexpr double SMOOTHING_KEEP = 0.7;
inline constexpr double SMOOTHING_TAKE = 0.3;

struct PhaseResult {
  double mbps = 0.0;           // bits / 1e6 per second over phase_ms
  std::uint64_t phase_ms = 0;  // whole milliseconds from phase start to its end
  std::uint64_t total_bytes = 0;
};

// The waits the phases bound: the connect, the "READY" line, and a transfer that moves no byte.
struct ThroughputLimits {
  std::chrono::steady_clock::duration connect = std::chrono::seconds(10);
  std::chrono::steady_clock::duration ready = std::chrono::seconds(10);
  std::chrono::steady_clock::duration stall = std::chrono::seconds(10);
};

// The refusal of an upload length the monotonic clock cannot carry as a deadline ("Upload length
// too large: N seconds"), or none. The margin of an hour covers the clock's advance until the
// deadline is formed. run_upload refuses such a length before touching the network; run_test asks
// before its first phase, so that such a test ends before its pings rather than after them.
std::optional<std::string> upload_length_refusal(std::uint64_t duration_secs);

// Sends filler data to `ip`:`port` for `duration_secs` and gives the rate and phase_ms, or a
// failure text ("Upload connect failed: ...", "Upload write failed: ...", ...). Progress points
// count from 0. `emitter` must outlive the call.
asio::awaitable<Expected<PhaseResult, std::string>> run_upload(std::string ip, std::uint16_t port,
                                                               std::uint64_t duration_secs,
                                                               Emitter& emitter,
                                                               ThroughputLimits limits = {});

// Asks the server to send for `duration_secs`, reads to the end of the stream and gives the rate
// (phase_ms and the bytes too, for the record), or a failure text ("Download read error: ...",
// "Download failed: the server closed the connection after ..." for a stream that ended clearly
// before its length, ...). Progress points count from `time_offset_ms`, the upload's phase_ms.
asio::awaitable<Expected<PhaseResult, std::string>> run_download(std::string ip, std::uint16_t port,
                                                                 std::uint64_t duration_secs,
                                                                 std::uint64_t time_offset_ms,
                                                                 Emitter& emitter,
                                                                 ThroughputLimits limits = {});

// Whether a download stream that ended `ran` after "READY" (on this computer's clock) ended clearly
// before the `duration_secs` the server was asked for: short by more than the larger of
// EARLY_END_MIN_SECS and EARLY_END_SHARE of the length. A peer that died or quit mid-stream ends
// it so, and its figures would pass for a whole test. An honest server starts its clock when it
// has written "READY", a little before ours starts, and ends its last block at or after its time
// is up: on our clock it ends within a round trip or so of the length, and a peer whose clock
// runs a few per cent fast stays well inside the bound.
bool ended_early(std::chrono::steady_clock::duration ran, std::uint64_t duration_secs);
inline constexpr double EARLY_END_MIN_SECS = 0.5;
inline constexpr double EARLY_END_SHARE = 0.1;

// The receive low-water mark the download sets at a progress point, for the rate of the interval
// just ended: the bytes that arrive in 25 ms, between 1 and MAX_LOW_WATERMARK.
inline constexpr int MAX_LOW_WATERMARK = 4 * 131072;  // four data blocks
int download_low_watermark(double mbps);

// The progress rule shared by both phases, kept apart from the sockets so that it can be checked on
// its own: a point once 100 whole ms have passed since the last, the first one unsmoothed.
struct ProgressMeter {
  std::string phase;
  std::uint64_t time_offset_ms = 0;
  std::chrono::steady_clock::time_point phase_start;
  std::chrono::steady_clock::time_point last_report;
  std::uint64_t total_bytes = 0;
  std::uint64_t interval_bytes = 0;
  double smoothed_mbps = 0.0;
  double instant_mbps = 0.0;  // the rate of the last interval, unsmoothed

  // Counts `bytes` and emits a test-progress point when one is due; gives whether it did.
  bool add(std::uint64_t bytes, Emitter& emitter);
};

// The next smoothed rate: the instantaneous one when nothing was smoothed yet (exactly 0.0).
double smooth(double smoothed_mbps, double instant_mbps);
// total_bytes * 8.0 / (phase_ms / 1000.0) / 1e6, in that order.
double rate_mbps(std::uint64_t total_bytes, std::uint64_t phase_ms);

}  // namespace korimbel
