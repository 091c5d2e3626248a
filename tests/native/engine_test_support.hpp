// Shared helpers of the engine tests: a log capture, a capturing emitter, a running server on a free
// loopback port, blocking raw clients and (from loopback_support.hpp) one-connection scripted
// servers, all with bounded waits.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>

#include "emitter.hpp"
#include "logging.hpp"
#include "runtime.hpp"
#include "loopback_support.hpp"
#include "server.hpp"

namespace korimbel::testing {

struct LogRecord {
  spdlog::level::level_enum level;
  std::string target;
  std::string message;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogRecord> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<std::string> messages(spdlog::level::level_enum level, const std::string& target) {
    std::vector<std::string> out;
    for (auto& r : records())
      if (r.level == level && r.target == target) out.push_back(r.message);
    return out;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                        std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogRecord> records_;
};

inline std::shared_ptr<CaptureSink> capture_logs(const char* filter = "debug") {
  auto sink = std::make_shared<CaptureSink>();
  logging::init(filter, logging::ColorStyle::never, sink);
  return sink;
}

class CapturingEmitter final : public Emitter {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::move(payload_json));
  }
  std::vector<nlohmann::json> progress() {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (auto& [event, payload] : events_) {
      EXPECT_EQ(event, "test-progress");
      out.push_back(nlohmann::json::parse(payload));
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Runs a coroutine on the runtime and waits for its value, failing the test past `limit`.
template <class T>
T run_sync(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(
      runtime::context(),
      [](asio::awaitable<T> t, std::shared_ptr<std::promise<T>> p) -> asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(t);
          p->set_value();
        } else {
          p->set_value(co_await std::move(t));
        }
      }(std::move(task), promise),
      asio::detached);
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish in time";
    std::abort();
  }
  return future.get();
}

// A port that was free on every address a moment ago. It is drawn below the kernel's ephemeral
// range: a port from inside it can be handed to some other process's outgoing connection between
// this check and the server's bind (or between a server's close and its successor's bind), which
// then fails. Other test processes draw at random too, so they rarely meet on one port.
inline std::uint16_t free_port() {
  unsigned low = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%u", &low) != 1) low = 32768;
    std::fclose(f);
  }
  constexpr unsigned first = 10000;
  static std::minstd_rand draw(static_cast<unsigned>(::getpid()) * 7919u ^
                               static_cast<unsigned>(std::random_device{}()));
  auto bindable = [](std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  };
  if (low > first + 100) {
    for (int tries = 0; tries < 200; ++tries) {
      auto port = static_cast<std::uint16_t>(first + draw() % (low - first));
      if (bindable(port)) return port;
    }
  }
  // No room below the range: let the kernel choose.
  return kernel_chosen_port();
}

// A blocking client socket whose every wait ends after a few seconds.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    set_timeout(fd_, limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  std::uint16_t local_port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void half_close() { ::shutdown(fd_, SHUT_WR); }
  // Closes with a reset instead of an orderly end of stream.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Reads until the end of the stream (true) or until a wait times out or fails (false).
  bool read_to_end(std::string& out, std::size_t keep = SIZE_MAX) {
    char buf[65536];
    for (;;) {
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return false;
      if (out.size() < keep)
        out.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), keep - out.size()));
      bytes_ += static_cast<std::size_t>(n);
    }
  }
  // Reads exactly `count` bytes, or fewer when the stream ends or a wait times out.
  std::string read_exactly(std::size_t count) {
    std::string out;
    char buf[65536];
    while (out.size() < count) {
      auto n = ::recv(fd_, buf, std::min(sizeof buf, count - out.size()), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  std::size_t bytes_read() const { return bytes_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::size_t bytes_ = 0;
};

// Starts the real server on a free loopback port and waits until it accepts.
inline std::uint16_t start_test_server(ServerLimits limits = {}) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::uint16_t port = free_port();
    auto failed = std::make_shared<std::promise<bool>>();
    auto done = failed->get_future();
    asio::co_spawn(
        runtime::context(),
        [](std::uint16_t p, std::shared_ptr<std::promise<bool>> f,
           ServerLimits l) -> asio::awaitable<void> {
          auto r = co_await start_server(p, l);
          if (!r) f->set_value(true);
        }(port, failed, limits),
        asio::detached);
    if (done.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) continue;
    RawClient probe(port, std::chrono::seconds(1));
    if (probe.connected()) return port;
  }
  ADD_FAILURE() << "no server could be started";
  return 0;
}

// Blocking helpers for scripts.
inline std::string read_line_fd(int fd) {
  std::string line;
  char c;
  while (::recv(fd, &c, 1, 0) == 1) {
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}
inline void send_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}
inline void drain_fd(int fd) {
  char buf[65536];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

// An accept loop on an io_context and a thread of its own, handing each connection to `serve`:
// the base of the tests' scripted loopback servers. Declare it after whatever `serve` reads, so
// that it stops its thread before those go.
class ServingThread {
 public:
  using Serve = std::function<asio::awaitable<void>(asio::ip::tcp::socket)>;
  ServingThread(const char* address, Serve serve)
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address(address), 0)),
        serve_(std::move(serve)) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ServingThread(const ServingThread&) = delete;
  ServingThread& operator=(const ServingThread&) = delete;
  ~ServingThread() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serve_(std::move(socket)), asio::detached);
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  Serve serve_;
  std::thread thread_;
};

}  // namespace korimbel::testing
