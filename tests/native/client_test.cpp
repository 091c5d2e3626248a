// The client phases (latency, upload, download) against the real server and against scripted
// servers for the failure paths, and the progress rule on its own.
#include "client.hpp"

#include <poll.h>

#include <atomic>
#include <cmath>
#include <regex>

#include "descriptor_support.hpp"
#include "engine_test_support.hpp"
#include "latency.hpp"
#include "protocol.hpp"

namespace korimbel {
namespace {

using namespace std::chrono_literals;
using namespace korimbel::testing;

constexpr const char* LOCALHOST = "127.0.0.1";

// ---- the progress rule --------------------------------------------------------------------

TEST(Progress, NoPointWithinTheFirst100Ms) {
  CapturingEmitter emitter;
  ProgressMeter meter{"upload", 0, steady::now(), steady::now()};
  meter.add(1000, emitter);
  EXPECT_TRUE(emitter.progress().empty());
  EXPECT_EQ(meter.total_bytes, 1000u);
  EXPECT_EQ(meter.interval_bytes, 1000u);
}

TEST(Progress, FirstPointIsUnsmoothedAndLaterOnesBlend) {
  CapturingEmitter emitter;
  auto now = steady::now();
  const auto start = now - 1999500us;
  ProgressMeter meter{"download", 5000, start, now - 200ms};
  const auto before = steady::now();
  meter.add(2500000, emitter);  // about 100 Mbit/s over 0.2 s
  const auto after = steady::now();
  auto points = emitter.progress();
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0]["phase"], "download");
  // The time since the start is cut to whole milliseconds, then the offset is added. The meter
  // reads the clock somewhere between `before` and `after`; a rounding meter would land above
  // the cut of `after` whenever the two are less than half a millisecond apart.
  const auto cut = [&](steady::time_point t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count());
  };
  const std::uint64_t elapsed = points[0]["elapsed_ms"];
  EXPECT_GE(elapsed, 5000u + cut(before));
  EXPECT_LE(elapsed, 5000u + cut(after));
  const double first = points[0]["current_mbps"];
  EXPECT_NEAR(first, 100.0, 1.0);
  EXPECT_EQ(meter.smoothed_mbps, first);
  EXPECT_EQ(meter.interval_bytes, 0u);

  EXPECT_DOUBLE_EQ(smooth(100.0, 200.0), 130.0);
  EXPECT_DOUBLE_EQ(smooth(0.0, 200.0), 200.0);
}

TEST(Progress, RateFormula) {
  EXPECT_DOUBLE_EQ(rate_mbps(125000, 1000), 1.0);
  EXPECT_TRUE(std::isnan(rate_mbps(0, 0)));
  EXPECT_TRUE(std::isinf(rate_mbps(10, 0)));
  EXPECT_EQ(rate_mbps(0, 5), 0.0);
}

TEST(Jitter, SumsNeighbourDifferencesFromNegativeZero) {
  EXPECT_EQ(jitter_sum({1.0, 4.0}), 3.0);
  EXPECT_EQ(jitter_sum({1.0, 4.0, 2.0}), 5.0);
  EXPECT_TRUE(std::signbit(jitter_sum({})));
  EXPECT_TRUE(std::signbit(jitter_sum({7.0})));
}

// ---- the failure texts ---------------------------------------------------------------------

// With no descriptor left for a socket, the text names that cause.
TEST(ConnectFailures, DescriptorsRunOutTheTextNamesTheCause) {
  runtime::context();  // the workers and their reactors exist before the descriptors run out
  CapturingEmitter emitter;
  Expected<LatencyStats, std::string> latency = unexpected(std::string("not run"));
  Expected<PhaseResult, std::string> upload = unexpected(std::string("not run"));
  {
    DescriptorsUsedUp used_up;
    latency = run_sync(measure_latency(LOCALHOST, 9, emitter));
    upload = run_sync(run_upload(LOCALHOST, 9, 1, emitter));
  }
  ASSERT_FALSE(latency);
  EXPECT_EQ(latency.error(), "Latency connect failed: Too many open files (os error 24)");
  ASSERT_FALSE(upload);
  EXPECT_EQ(upload.error(), "Upload connect failed: Too many open files (os error 24)");
}

// ---- against the real server ------------------------------------------------------------

class RealServer : public ::testing::Test {
 protected:
  void SetUp() override {
    logs = capture_logs("info");
    port = start_test_server();
    ASSERT_NE(port, 0);
  }
  std::shared_ptr<CaptureSink> logs;
  std::uint16_t port = 0;
};

TEST_F(RealServer, LatencyAnswersAllTwentyPings) {
  CapturingEmitter emitter;
  auto stats = run_sync(measure_latency(LOCALHOST, port, emitter));
  ASSERT_TRUE(stats.has_value()) << stats.error();
  auto points = emitter.progress();
  ASSERT_EQ(points.size(), 20u);
  double min = INFINITY, max = 0;
  std::uint64_t last = 0;
  for (auto& p : points) {
    EXPECT_EQ(p["phase"], "latency");
    EXPECT_GE(p["elapsed_ms"].get<std::uint64_t>(), last);
    last = p["elapsed_ms"];
    min = std::min(min, p["current_mbps"].get<double>());
    max = std::max(max, p["current_mbps"].get<double>());
  }
  EXPECT_EQ(stats->min_ms, min);
  EXPECT_EQ(stats->max_ms, max);
  EXPECT_GT(stats->min_ms, 0.0);
  EXPECT_LE(stats->min_ms, stats->avg_ms);
  EXPECT_LE(stats->avg_ms, stats->max_ms);
  EXPECT_TRUE(logs->messages(spdlog::level::warn, "korimbel_lib::latency").empty());
  auto info = logs->messages(spdlog::level::info, "korimbel_lib::latency");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_TRUE(info[0].starts_with("Latency: min=")) << info[0];
  EXPECT_TRUE(info[0].ends_with("ms (20 pings)")) << info[0];
}

TEST_F(RealServer, UploadThenDownloadMeasureAndReportProgress) {
  CapturingEmitter up_events;
  auto up = run_sync(run_upload(LOCALHOST, port, 1, up_events));
  ASSERT_TRUE(up.has_value()) << up.error();
  EXPECT_GE(up->phase_ms, 1000u);
  EXPECT_LT(up->phase_ms, 1500u);
  EXPECT_GT(up->total_bytes, 0u);
  EXPECT_DOUBLE_EQ(up->mbps, rate_mbps(up->total_bytes, up->phase_ms));
  auto up_points = up_events.progress();
  ASSERT_GE(up_points.size(), 5u);
  EXPECT_GE(up_points[0]["elapsed_ms"].get<std::uint64_t>(), 100u);

  CapturingEmitter down_events;
  auto down = run_sync(run_download(LOCALHOST, port, 1, up->phase_ms, down_events));
  ASSERT_TRUE(down.has_value()) << down.error();
  EXPECT_GE(down->phase_ms, 900u);
  EXPECT_GT(down->mbps, 0.0);
  auto down_points = down_events.progress();
  ASSERT_FALSE(down_points.empty());
  EXPECT_EQ(down_points[0]["phase"], "download");
  EXPECT_GE(down_points[0]["elapsed_ms"].get<std::uint64_t>(), up->phase_ms + 100);
  for (std::size_t i = 1; i < down_points.size(); ++i)
    EXPECT_GE(down_points[i]["elapsed_ms"], down_points[i - 1]["elapsed_ms"]);
}

TEST_F(RealServer, ZeroLengthMovesNothing) {
  CapturingEmitter emitter;
  auto up = run_sync(run_upload(LOCALHOST, port, 0, emitter));
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->total_bytes, 0u);
  auto down = run_sync(run_download(LOCALHOST, port, 0, 0, emitter));
  ASSERT_TRUE(down.has_value());
  EXPECT_EQ(down->total_bytes, 0u);
  EXPECT_TRUE(emitter.progress().empty());
}

TEST(Upload, ALengthBeyondTheClockFailsBeforeConnecting) {
  CapturingEmitter emitter;
  // Nothing listens on this port: a connect attempt would fail with a different text.
  auto up = run_sync(run_upload(LOCALHOST, free_port(), UINT64_MAX, emitter));
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(up.error(), "Upload length too large: 18446744073709551615 seconds");
}

// ---- failure paths against scripted servers ----------------------------------------------

// One phase of the three, run against `port`, giving its failure text or "" on success.
using Phase = std::function<std::string(std::uint16_t port, CapturingEmitter&)>;

std::string latency_phase(std::uint16_t port, CapturingEmitter& e) {
  auto r = run_sync(measure_latency(LOCALHOST, port, e, {.ping = 100ms, .connect = 2s, .ready = 1s}));
  return r ? "" : r.error();
}
std::string upload_phase(std::uint16_t port, CapturingEmitter& e) {
  auto r = run_sync(run_upload(LOCALHOST, port, 1, e, {.connect = 2s, .ready = 1s, .stall = 1s}));
  return r ? "" : r.error();
}
std::string download_phase(std::uint16_t port, CapturingEmitter& e) {
  auto r = run_sync(run_download(LOCALHOST, port, 1, 0, e, {.connect = 2s, .ready = 1s, .stall = 1s}));
  return r ? "" : r.error();
}

struct PhaseCase {
  const char* word;
  Phase run;
};
void PrintTo(const PhaseCase& c, std::ostream* os) { *os << c.word; }
const PhaseCase PHASES[] = {
    {"Latency", latency_phase}, {"Upload", upload_phase}, {"Download", download_phase}};

// The opening of an exchange fails alike in the three phases, each in its own words.
class EachPhase : public ::testing::TestWithParam<PhaseCase> {};
INSTANTIATE_TEST_SUITE_P(ClientFailures, EachPhase, ::testing::ValuesIn(PHASES),
                         [](const auto& info) { return std::string(info.param.word); });

TEST_P(EachPhase, RefusedConnect) {
  CapturingEmitter emitter;
  EXPECT_EQ(GetParam().run(free_port(), emitter),
            std::string(GetParam().word) + " connect failed: Connection refused (os error 111)");
}

TEST_P(EachPhase, ReadyThatNeverComes) {
  ScriptedServer server([](int fd) { drain_fd(fd); });  // reads, answers nothing
  CapturingEmitter emitter;
  EXPECT_EQ(GetParam().run(server.port(), emitter),
            std::string(GetParam().word) + " read READY failed: timed out");
}

TEST_P(EachPhase, ReadyThatNeverEnds) {
  ScriptedServer server([](int fd) {
    read_line_fd(fd);
    send_fd(fd, std::string(20000, 'R'));
  });
  CapturingEmitter emitter;
  EXPECT_EQ(GetParam().run(server.port(), emitter),
            std::string(GetParam().word) +
                " read READY failed: line longer than 8192 bytes without a line feed");
}

struct WrongReady {
  const char* name;
  std::string answer;
  std::string error;
};
void PrintTo(const WrongReady& c, std::ostream* os) { *os << c.name; }
const WrongReady WRONG_READIES[] = {
    {"lower_case", "ready\n", "Expected READY, got: ready"},
    {"more_behind_the_word", "READY!\r\n", "Expected READY, got: READY!"},
    {"stream_ends_first", "", "Expected READY, got: "},
};

class WrongOrMissingReady
    : public ::testing::TestWithParam<std::tuple<PhaseCase, WrongReady>> {};
INSTANTIATE_TEST_SUITE_P(ClientFailures, WrongOrMissingReady,
                         ::testing::Combine(::testing::ValuesIn(PHASES),
                                            ::testing::ValuesIn(WRONG_READIES)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).word) + "_" +
                                  std::get<1>(info.param).name;
                         });

TEST_P(WrongOrMissingReady, FailsWithTheTrimmedLine) {
  const auto& [phase, c] = GetParam();
  ScriptedServer server([&](int fd) {
    read_line_fd(fd);
    send_fd(fd, c.answer);
  });
  CapturingEmitter emitter;
  EXPECT_EQ(phase.run(server.port(), emitter), c.error);
}

TEST(ClientFailures, ReadyWithSurroundingWhiteSpaceOrAtTheStreamEndIsAccepted) {
  // The second answer ends the stream without a line feed: a download of no length is simply over.
  for (const char* answer : {" \tREADY \r\n", "READY"}) {
    ScriptedServer server([&](int fd) {
      read_line_fd(fd);
      send_fd(fd, answer);
    });
    CapturingEmitter emitter;
    auto r = run_sync(run_download(LOCALHOST, server.port(), 0, 0, emitter));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->total_bytes, 0u);
  }
}

// A server that resets the connection once the exchanges have begun: that exchange's read fails
// (a missed ping), and the next ping's write is refused, which ends the phase with its text, not
// with a count of missed pings.
TEST(LatencyFailures, APingWriteThatFailsEndsThePhaseWithItsText) {
  auto logs = capture_logs("info");
  ScriptedServer server([](int fd) {
    read_line_fd(fd);
    send_fd(fd, "READY\n");
    read_line_fd(fd);  // the first ping: the client is past READY
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  });  // whose close now resets the connection
  CapturingEmitter emitter;
  auto r = run_sync(
      measure_latency(LOCALHOST, server.port(), emitter, {.ping = 1s, .connect = 2s, .ready = 1s}));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error() == "Ping write failed: Broken pipe (os error 32)" ||
              r.error() == "Ping write failed: Connection reset by peer (os error 104)")
      << r.error();
  EXPECT_GE(logs->messages(spdlog::level::warn, "korimbel_lib::latency").size(), 1u);
  EXPECT_TRUE(emitter.progress().empty());
}

TEST(LatencyFailures, NoAnswerAtAll) {
  auto logs = capture_logs("info");
  ScriptedServer server([](int fd) {
    read_line_fd(fd);
    send_fd(fd, "READY\n");
    drain_fd(fd);
  });
  CapturingEmitter emitter;
  EXPECT_EQ(latency_phase(server.port(), emitter), "All pings timed out");
  auto warns = logs->messages(spdlog::level::warn, "korimbel_lib::latency");
  EXPECT_EQ(warns.size(), 20u);
  EXPECT_EQ(warns[0], "Ping timed out or failed");
}

TEST(LatencyFailures, WrongAnswersAreNotCounted) {
  auto logs = capture_logs("info");
  ScriptedServer server([](int fd) {
    read_line_fd(fd);
    send_fd(fd, "READY\n");
    for (int i = 0; i < 20; ++i) {
      read_line_fd(fd);
      send_fd(fd, i == 0 ? "pong\n" : i == 1 ? "PONGS\n" : " PONG\t\r\n");
    }
  });
  CapturingEmitter emitter;
  auto stats = run_sync(measure_latency(LOCALHOST, server.port(), emitter));
  ASSERT_TRUE(stats.has_value()) << stats.error();
  EXPECT_EQ(emitter.progress().size(), 18u);
  EXPECT_EQ(logs->messages(spdlog::level::warn, "korimbel_lib::latency").size(), 2u);
  EXPECT_TRUE(logs->messages(spdlog::level::info, "korimbel_lib::latency")[0].ends_with("(18 pings)"));
}

TEST(LatencyFailures, ALateAnswerIsTakenByTheNextExchange) {
  auto logs = capture_logs("info");
  // The first answer goes out 1 s after the second ping has come, which the client sends only
  // once it gave up on the first: the order of events, not the clocks, makes the answer late.
  ScriptedServer server([](int fd) {
    read_line_fd(fd);
    send_fd(fd, "READY\n");
    for (int i = 0; i < 20; ++i) {
      if (read_line_fd(fd).empty()) return;
      if (i == 0) {
        if (read_line_fd(fd).empty()) return;
        std::this_thread::sleep_for(1000ms);
        send_fd(fd, "PONG\n");
        ++i;
      }
      send_fd(fd, "PONG\n");
    }
  });
  CapturingEmitter emitter;
  auto stats = run_sync(measure_latency(LOCALHOST, server.port(), emitter));  // real 2 s limit
  ASSERT_TRUE(stats.has_value()) << stats.error();
  EXPECT_EQ(logs->messages(spdlog::level::warn, "korimbel_lib::latency").size(), 1u);
  auto points = emitter.progress();
  ASSERT_EQ(points.size(), 19u);
  // The second exchange takes the first answer: at least 1 s after its own ping.
  EXPECT_GE(points[0]["current_mbps"].get<double>(), 1000.0);
  // From then on each exchange finds the previous answer already there.
  EXPECT_LT(points[1]["current_mbps"].get<double>(), 1000.0);
  EXPECT_EQ(stats->max_ms, points[0]["current_mbps"].get<double>());
}

TEST(LatencyFailures, TheRealLimitEndsAnUnansweredExchangeAfterTwoSeconds) {
  auto logs = capture_logs("info");
  std::promise<steady::duration> gap;
  ScriptedServer server([&](int fd) {
    read_line_fd(fd);
    send_fd(fd, "READY\n");
    read_line_fd(fd);
    const auto first = steady::now();
    read_line_fd(fd);  // the second ping comes only once the first exchange has given up
    gap.set_value(steady::now() - first);
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  });  // then resets the connection: the next write ends the phase at once
  CapturingEmitter emitter;
  auto stats = run_sync(measure_latency(LOCALHOST, server.port(), emitter));
  ASSERT_FALSE(stats.has_value());
  EXPECT_TRUE(stats.error().starts_with("Ping write failed: ")) << stats.error();
  auto waited = gap.get_future().get();
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 6s);
  EXPECT_GE(logs->messages(spdlog::level::warn, "korimbel_lib::latency").size(), 1u);
}

struct TrickledAnswer {
  const char* name;
  std::chrono::milliseconds limit;
  std::chrono::milliseconds gap;  // between the answer's bytes, for the first ping only
  bool first_answered;
};
void PrintTo(const TrickledAnswer& c, std::ostream* os) { *os << c.name; }

class TheLimitCoversTheWholeAnswerLine : public ::testing::TestWithParam<TrickledAnswer> {};
INSTANTIATE_TEST_SUITE_P(
    LatencyFailures, TheLimitCoversTheWholeAnswerLine,
    ::testing::Values(
        // Each piece comes well within the limit, the whole line does not.
        TrickledAnswer{"trickle_past_the_limit", 500ms, 300ms, false},
        TrickledAnswer{"pieces_within_the_limit", 2000ms, 50ms, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(TheLimitCoversTheWholeAnswerLine, HoweverItArrives) {
  const auto& c = GetParam();
  auto logs = capture_logs("info");
  ScriptedServer server([&](int fd) {
    read_line_fd(fd);
    send_fd(fd, "READY\n");
    read_line_fd(fd);
    for (const char* piece : {"P", "O", "N", "G", "\n"}) {
      send_fd(fd, piece);
      std::this_thread::sleep_for(c.gap);
    }
    for (int i = 1; i < 20; ++i) {
      if (read_line_fd(fd).empty()) return;
      send_fd(fd, "PONG\n");
    }
  });
  CapturingEmitter emitter;
  auto stats = run_sync(measure_latency(LOCALHOST, server.port(), emitter, {.ping = c.limit}));
  ASSERT_TRUE(stats.has_value()) << stats.error();
  auto points = emitter.progress();
  ASSERT_FALSE(points.empty());
  for (auto& p : points) EXPECT_LT(p["current_mbps"].get<double>(), c.limit.count() + 250.0);
  const auto warns = logs->messages(spdlog::level::warn, "korimbel_lib::latency").size();
  if (c.first_answered) {
    EXPECT_EQ(points.size(), 20u);
    EXPECT_EQ(warns, 0u);
    EXPECT_GE(points[0]["current_mbps"].get<double>(), 4.0 * static_cast<double>(c.gap.count()));
  } else {
    EXPECT_GE(warns, 1u);
    EXPECT_EQ(points.size() + warns, 20u);
  }
}

TEST(UploadFailures, ResetDuringTheUpload) {
  ScriptedServer server([](int fd) {
    read_line_fd(fd);
    send_fd(fd, "READY\n");
    char buf[65536];
    ::recv(fd, buf, sizeof buf, 0);
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  });
  CapturingEmitter emitter;
  auto text = upload_phase(server.port(), emitter);
  EXPECT_TRUE(text == "Upload write failed: Connection reset by peer (os error 104)" ||
              text == "Upload write failed: Broken pipe (os error 32)")
      << "[" << text << "]";
}

// A peer that answers READY and then neither reads nor sends: the transfer fails instead of
// hanging, in each direction.
struct Stall {
  const char* name;
  Phase run;
  const char* error;
};
void PrintTo(const Stall& c, std::ostream* os) { *os << c.name; }

class TransferStalls : public ::testing::TestWithParam<Stall> {};
INSTANTIATE_TEST_SUITE_P(
    TransferFailures, TransferStalls,
    ::testing::Values(
        Stall{"upload_to_a_peer_that_stops_reading",
              [](std::uint16_t port, CapturingEmitter& e) {
                auto r = run_sync(run_upload(LOCALHOST, port, 30, e, {.stall = 1s}));
                return r ? std::string() : r.error();
              },
              "Upload write failed: timed out"},
        Stall{"download_whose_stream_goes_silent", download_phase,
              "Download read error: timed out"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(TransferStalls, FailInsteadOfHanging) {
  ScriptedServer server([](int fd) {
    read_line_fd(fd);
    send_fd(fd, "READY\n");
    // Silent for up to 4 s, or until the client has given up and closed.
    pollfd closed{fd, POLLRDHUP, 0};
    ::poll(&closed, 1, 4000);
  });
  CapturingEmitter emitter;
  EXPECT_EQ(GetParam().run(server.port(), emitter), GetParam().error);
}

TEST(Download, BytesBehindReadyAreNotCounted) {
  ScriptedServer server([](int fd) {
    read_line_fd(fd);
    send_fd(fd, "READY\n" + std::string(1000, '\x55'));
    std::this_thread::sleep_for(150ms);
    send_fd(fd, std::string(DATA_BLOCK_SIZE, '\x55'));
  });
  CapturingEmitter emitter;
  // No length: however soon the stream ends, it has not ended early.
  auto r = run_sync(run_download(LOCALHOST, server.port(), 0, 0, emitter));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->total_bytes, DATA_BLOCK_SIZE);
  EXPECT_GE(r->phase_ms, 100u);  // the server slept 150 ms from just before the client started
  EXPECT_LT(r->phase_ms, 1000u);
}

TEST(Download, TheLowWatermarkFollowsTheRate) {
  struct Case {
    double mbps;
    int bytes;
  } cases[] = {
      {0.0, 1},
      {std::nan(""), 1},
      {0.0001, 1},
      {8.0, 25000},  // 1 MB/s for 25 ms
      {1000.0, MAX_LOW_WATERMARK},
      {INFINITY, MAX_LOW_WATERMARK},
  };
  for (const auto& c : cases) EXPECT_EQ(download_low_watermark(c.mbps), c.bytes) << c.mbps;
}

TEST(Download, AStreamThatSlowsDownAllAtOnceKeepsItsProgressPoints) {
  // Fast for 300 ms, which sets a high receive low-water mark, then 2 KB every 10 ms; the points
  // of the slow part must still come about every 100 ms, and every byte must count.
  std::atomic<std::uint64_t> sent{0};
  ScriptedServer server([&](int fd) {
    read_line_fd(fd);
    send_fd(fd, READY_LINE);
    const std::string block(DATA_BLOCK_SIZE, '\x55');
    const auto start = steady::now();
    while (steady::now() < start + 300ms) {
      send_fd(fd, block);
      sent += block.size();
    }
    while (steady::now() < start + 1100ms) {
      send_fd(fd, block.substr(0, 2048));
      sent += 2048;
      std::this_thread::sleep_for(10ms);
    }
    ::shutdown(fd, SHUT_WR);
  });
  CapturingEmitter emitter;
  auto r = run_sync(run_download(LOCALHOST, server.port(), 1, 0, emitter));
  ASSERT_TRUE(r.has_value()) << r.error();
  // All but what the line reader took behind "READY".
  EXPECT_LE(r->total_bytes, sent.load());
  EXPECT_GE(r->total_bytes + (LINE_BUFFER_SIZE - READY_LINE.size()), sent.load());
  std::vector<std::uint64_t> slow_part;
  for (const auto& point : emitter.progress())
    if (point["elapsed_ms"] >= 400u) slow_part.push_back(point["elapsed_ms"]);
  ASSERT_GE(slow_part.size(), 3u);
  for (std::size_t i = 1; i < slow_part.size(); ++i)
    EXPECT_LT(slow_part[i] - slow_part[i - 1], 400u) << "points at " << slow_part[i - 1] << " and "
                                                     << slow_part[i] << " ms";
}

TEST(Download, TheEarlyEndBound) {
  // Short by more than the larger of half a second and a tenth of the length.
  struct Case {
    steady::duration ran;
    std::uint64_t length;
    bool early;
  } cases[] = {
      {0ms, 0, false},
      {0ms, 1, true},
      {499ms, 1, true},
      {501ms, 1, false},
      {2490ms, 3, true},
      {2510ms, 3, false},
      {8990ms, 10, true},   // a tenth of 10 s is the larger bound
      {9010ms, 10, false},
      {10700ms, 10, false},  // a server that ends late
  };
  for (const auto& c : cases)
    EXPECT_EQ(ended_early(c.ran, c.length), c.early)
        << as_seconds(c.ran) << " s of " << c.length << " s";
}

TEST(Download, AServerThatClosesBeforeTheLengthFailsTheDownload) {
  // A scripted server that streams filler from "READY" on and closes after `close_after`.
  struct Case {
    const char* name;
    steady::duration close_after;
    double shown_secs;  // the figure the failure text gives, or < 0 for a success
  } cases[] = {
      {"at once after READY", 0ms, 0.0},
      {"halfway", 1000ms, 1.0},
      {"just within the bound", 1700ms, -1.0},
  };
  constexpr std::uint64_t LENGTH = 2;
  for (const auto& c : cases) {
    ScriptedServer server([&](int fd) {
      read_line_fd(fd);
      send_fd(fd, READY_LINE);
      const std::string block(DATA_BLOCK_SIZE, '\x55');
      for (const auto end = steady::now() + c.close_after; steady::now() < end;) send_fd(fd, block);
      ::shutdown(fd, SHUT_WR);
    });
    CapturingEmitter emitter;
    auto r = run_sync(run_download(LOCALHOST, server.port(), LENGTH, 0, emitter));
    if (c.shown_secs < 0) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
      EXPECT_NEAR(static_cast<double>(r->phase_ms), 1700.0, 150.0) << c.name;
      EXPECT_GT(r->total_bytes, 0u) << c.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        r.error(), m,
        std::regex(R"(Download failed: the server closed the connection after (\d+\.\d) of 2 s)")))
        << c.name << ": " << r.error();
    EXPECT_NEAR(std::stod(m[1]), c.shown_secs, 0.15) << c.name << ": " << r.error();
  }
}

}  // namespace
}  // namespace korimbel
