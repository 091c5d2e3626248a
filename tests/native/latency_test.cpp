// The latency phase's figures and the threads its exchanges run on: a bounded few, shared by phases
// that wait their turn, and a phase that cannot get one fails alone.
#include "latency.hpp"

#include <dirent.h>

#include <atomic>
#include <fstream>

#include <asio/io_context.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include "client.hpp"
#include "engine_test_support.hpp"
#include "protocol.hpp"
#include "thread_support.hpp"

namespace korimbel {
namespace {

using namespace std::chrono_literals;
using namespace korimbel::testing;

constexpr const char* LOCALHOST = "127.0.0.1";

// ---- the figures ---------------------------------------------------------------------------

struct StatisticsCase {
  const char* name;
  std::vector<double> samples;
  LatencyStats expected;
};

void PrintTo(const StatisticsCase& c, std::ostream* os) { *os << c.name; }

class LatencyStatistics : public ::testing::TestWithParam<StatisticsCase> {};

TEST_P(LatencyStatistics, MinMeanMaxAndJitterOverSuccessiveSamples) {
  const auto& c = GetParam();
  const LatencyStats got = latency_statistics(c.samples);
  EXPECT_DOUBLE_EQ(got.min_ms, c.expected.min_ms);
  EXPECT_DOUBLE_EQ(got.avg_ms, c.expected.avg_ms);
  EXPECT_DOUBLE_EQ(got.max_ms, c.expected.max_ms);
  EXPECT_DOUBLE_EQ(got.jitter_ms, c.expected.jitter_ms);
}

// The samples are the answered pings only, in order: a ping missed between two answered ones
// leaves those two neighbours, as in "rise then fall".
INSTANTIATE_TEST_SUITE_P(
    Cases, LatencyStatistics,
    ::testing::Values(StatisticsCase{"one_sample", {1.0}, {1.0, 1.0, 1.0, 0.0}},
                      StatisticsCase{"two_samples", {1.0, 4.0}, {1.0, 2.5, 4.0, 3.0}},
                      StatisticsCase{"rise_then_fall", {1.0, 4.0, 2.0}, {1.0, 7.0 / 3.0, 4.0, 2.5}},
                      StatisticsCase{"fall_then_rise", {5.0, 1.0, 3.0}, {1.0, 3.0, 5.0, 3.0}},
                      StatisticsCase{"steady", {2.0, 2.0, 2.0, 2.0}, {2.0, 2.0, 2.0, 0.0}},
                      StatisticsCase{"twenty_alternating",
                                     [] {
                                       std::vector<double> v;
                                       for (int i = 0; i < 20; ++i) v.push_back(i % 2 ? 3.0 : 1.0);
                                       return v;
                                     }(),
                                     {1.0, 2.0, 3.0, 2.0}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the latency threads ----------------------------------------------------------------------

std::size_t threads_of_this_process(const char* only_named = nullptr) {
  std::size_t n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (only_named) {
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name != only_named) continue;
    }
    ++n;
  }
  closedir(dir);
  return n;
}

// A latency server on a thread of its own that answers each PING after `delay`, so that phases
// against it last long enough to overlap.
class SlowPongServer {
 public:
  explicit SlowPongServer(std::chrono::milliseconds delay)
      : delay_(delay),
        serving_("127.0.0.1", [this](tcp::socket s) { return serve(std::move(s)); }) {}
  std::uint16_t port() const { return serving_.port(); }

 private:
  asio::awaitable<void> serve(tcp::socket socket) {
    std::string buffer;
    auto line = [&]() -> asio::awaitable<std::string> {
      std::size_t n = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), '\n',
                                                      asio::use_awaitable);
      std::string text = buffer.substr(0, n);
      buffer.erase(0, n);
      co_return text;
    };
    asio::steady_timer timer(co_await asio::this_coro::executor);
    co_await line();
    co_await asio::async_write(socket, asio::buffer(READY_LINE), asio::use_awaitable);
    for (;;) {
      co_await line();
      timer.expires_after(delay_);
      co_await timer.async_wait(asio::use_awaitable);
      co_await asio::async_write(socket, asio::buffer(PONG_LINE), asio::use_awaitable);
    }
  }

  std::chrono::milliseconds delay_;
  ServingThread serving_;
};

// Three times as many phases at once as there are latency threads, against a server slow enough
// that they overlap: the threads never grow past the bound, the phases beyond it wait without
// holding a worker (the runtime's own server still answers meanwhile), and each phase, once it
// runs, gets its full limit for every ping however long it waited.
TEST(LatencyThreads, ManyPhasesAtOnceShareABoundedFew) {
  constexpr std::size_t PHASES = 3 * LATENCY_THREADS;
  const std::uint16_t real_server = start_test_server();
  ASSERT_NE(real_server, 0);
  SlowPongServer slow(40ms);  // a phase takes 20 x 40 ms: the third wave waits past its 1 s limit

  std::atomic<bool> sampling{true};
  std::atomic<std::size_t> most_named{0}, most_threads{0};
  std::thread sampler([&] {
    while (sampling) {
      most_named = std::max(most_named.load(), threads_of_this_process(LATENCY_THREAD_NAME));
      most_threads = std::max(most_threads.load(), threads_of_this_process());
      std::this_thread::sleep_for(2ms);
    }
  });
  const std::size_t before = threads_of_this_process() - threads_of_this_process(LATENCY_THREAD_NAME);

  struct Phase {
    CapturingEmitter emitter;
    std::promise<Expected<LatencyStats, std::string>> result;
  };
  std::vector<std::unique_ptr<Phase>> phases;
  std::atomic<std::size_t> finished{0};
  for (std::size_t i = 0; i < PHASES; ++i) {
    auto& p = *phases.emplace_back(std::make_unique<Phase>());
    asio::co_spawn(
        runtime::context(),
        [](Phase& p, std::uint16_t port, std::atomic<std::size_t>& done) -> asio::awaitable<void> {
          auto r = co_await measure_latency(LOCALHOST, port, p.emitter,
                                            {.ping = 1s, .connect = 5s, .ready = 5s});
          ++done;
          p.result.set_value(std::move(r));
        }(p, slow.port(), finished),
        asio::detached);
  }

  // The runtime's workers are free while the phases beyond the bound wait.
  std::this_thread::sleep_for(100ms);
  {
    RawClient client(real_server);
    client.send("LATENCY 1\nPING\n");
    EXPECT_EQ(client.read_exactly(11), "READY\nPONG\n");
    EXPECT_LT(finished.load(), PHASES) << "the phases were over before the check could tell";
  }

  for (std::size_t i = 0; i < PHASES; ++i) {
    auto future = phases[i]->result.get_future();
    ASSERT_EQ(future.wait_for(60s), std::future_status::ready) << "phase " << i;
    auto r = future.get();
    ASSERT_TRUE(r.has_value()) << "phase " << i << ": " << r.error();
    EXPECT_EQ(phases[i]->emitter.progress().size(), PING_COUNT) << "phase " << i;
  }
  sampling = false;
  sampler.join();
  EXPECT_EQ(threads_of_this_process(LATENCY_THREAD_NAME), LATENCY_THREADS);
  EXPECT_LE(most_named.load(), LATENCY_THREADS);
  EXPECT_LE(most_threads.load(), before + LATENCY_THREADS);
}

// With no thread to be had, the phase fails with the system's text, and nothing else does: the
// runtime, a name lookup and the next phases go on, and once threads can be made again a phase
// measures as before. In a child process, since it gives up the right to make threads.
TEST(LatencyThreads, APhaseThatCannotGetAThreadFailsAloneWithTheSystemsText) {
  if (!threads_can_be_refused()) GTEST_SKIP() << "thread creation cannot be refused here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The runtime and a server first, while threads can still be made.
        const std::uint16_t port = start_test_server();
        if (port == 0 || !refuse_new_threads()) _exit(2);
        CapturingEmitter emitter;
        for (int i = 0; i < 2; ++i) {
          auto r = run_sync(measure_latency(LOCALHOST, port, emitter));
          if (r || r.error() != "Latency failed: Resource temporarily unavailable (os error 11)") {
            std::fprintf(stderr, "phase %d: %s\n", i, r ? "measured" : r.error().c_str());
            _exit(3);
          }
        }
        auto up = run_sync(run_upload("localhost", port, 0, emitter));
        if (!up) {
          std::fprintf(stderr, "upload to a name: %s\n", up.error().c_str());
          _exit(4);
        }
        allow_new_threads();
        auto again = run_sync(measure_latency(LOCALHOST, port, emitter));
        if (!again) {
          std::fprintf(stderr, "phase with threads allowed again: %s\n", again.error().c_str());
          _exit(5);
        }
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korimbel
