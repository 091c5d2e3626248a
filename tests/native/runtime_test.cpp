// The async runtime's start: it makes every worker and blocking thread there, and a start that can
// get none fails with the system's error rather than ending the process.
#include "runtime.hpp"

#include <chrono>
#include <cstdio>
#include <future>

#include <gtest/gtest.h>

#include "thread_support.hpp"

namespace korimbel {
namespace {

using namespace std::chrono_literals;
using namespace korimbel::testing;

// In a child process, since it gives up the right to make threads.
TEST(RuntimeStart, WithNoThreadToBeHadFailsWithTheSystemsErrorAndCanStartLater) {
  if (!threads_can_be_refused()) GTEST_SKIP() << "thread creation cannot be refused here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!refuse_new_threads()) _exit(2);
        auto refused = runtime::start();
        if (refused || refused.error() != std::errc::resource_unavailable_try_again) {
          std::fprintf(stderr, "start: %s\n", refused ? "started" : refused.error().message().c_str());
          _exit(3);
        }
        allow_new_threads();
        if (auto started = runtime::start(); !started) {
          std::fprintf(stderr, "second start: %s\n", started.error().message().c_str());
          _exit(4);
        }
        // A task on a worker that waits for a blocking thread.
        std::promise<int> done;
        asio::co_spawn(
            runtime::context(),
            [&]() -> asio::awaitable<void> {
              done.set_value(co_await runtime::blocking([] { return 7; }));
            },
            asio::detached);
        auto value = done.get_future();
        if (value.wait_for(10s) != std::future_status::ready || value.get() != 7) _exit(5);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korimbel
