// The test server's listening socket: bound again right after an earlier run has served tests, and
// kept from spinning when accepting keeps failing.
#include <sys/resource.h>
#include <sys/wait.h>
#include <dirent.h>

#include <asio/io_context.hpp>

#include "engine_test_support.hpp"
#include "server.hpp"

namespace korimbel {
namespace {

using namespace std::chrono_literals;
using namespace korimbel::testing;

// Runs start_server on a context of its own; destroying the object ends the server and closes its
// listening socket, as the end of the process would.
class PrivateServer {
 public:
  explicit PrivateServer(std::uint16_t port) {
    asio::co_spawn(io_, [](std::uint16_t p, std::shared_ptr<std::promise<bool>> failed) -> asio::awaitable<void> {
      auto r = co_await start_server(p);
      if (!r) failed->set_value(true);
    }(port, failed_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~PrivateServer() {
    io_.stop();
    thread_.join();
  }
  bool failed_within(std::chrono::milliseconds limit) {
    return future_.wait_for(limit) == std::future_status::ready;
  }
  // The server binds on its own thread, whenever that first runs: tries until a connection is
  // taken, the server reports a failure or the limit passes.
  bool listening_within(std::uint16_t port, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (failed_within(0ms)) return false;
      if (RawClient(port).connected()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  asio::io_context io_;
  std::shared_ptr<std::promise<bool>> failed_ = std::make_shared<std::promise<bool>>();
  std::future<bool> future_ = failed_->get_future();
  std::thread thread_;
};

TEST(ServerListener, BindsAgainWhileAnEarlierRunsConnectionsLingerInTimeWait) {
  capture_logs("error");
  const std::uint16_t port = free_port();
  {
    PrivateServer first(port);
    ASSERT_TRUE(first.listening_within(port, 10s));
    // The server closes a latency exchange first, so its end of the connection lingers.
    RawClient c(port);
    ASSERT_TRUE(c.connected());
    c.send("LATENCY 1\nPING\n");
    std::string got;
    ASSERT_TRUE(c.read_to_end(got));
    EXPECT_EQ(got, "READY\nPONG\n");
  }
  PrivateServer second(port);
  EXPECT_TRUE(second.listening_within(port, 10s)) << "the port could not be bound again";
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Run in a fresh process of its own (the descriptor limit is process-wide): connections wait in
// the backlog, the limit leaves no descriptor for accepting them, and the accept errors of one
// second are counted.
[[noreturn]] void count_accept_errors_for_a_second() {
  auto logs = capture_logs("error");
  const std::uint16_t port = free_port();
  runtime::context();  // the workers that accepted sockets go to, as in the running program
  asio::io_context io;
  asio::co_spawn(io, start_server(port), asio::detached);
  io.run_for(50ms);  // bound and listening
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < 8; ++i) waiting.push_back(std::make_unique<RawClient>(port));
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = open_descriptors();
  setrlimit(RLIMIT_NOFILE, &limit);
  io.run_for(1s);
  auto errors = logs->messages(spdlog::level::err, "korimbel_lib::server");
  std::fprintf(stderr, "accept errors: %zu\n", errors.size());
  _exit(static_cast<int>(std::min<std::size_t>(errors.size(), 250)));
}

TEST(ServerListenerDeathTest, FailingAcceptsPauseInsteadOfSpinning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // About ten in a second with the pause; a spinning loop logs thousands.
  EXPECT_EXIT(count_accept_errors_for_a_second(),
              [](int status) {
                return WIFEXITED(status) && WEXITSTATUS(status) >= 1 && WEXITSTATUS(status) <= 30;
              },
              "accept errors");
}

}  // namespace
}  // namespace korimbel
