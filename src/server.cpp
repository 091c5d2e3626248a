// The test server: the accept loop and the one-exchange connection handler.
#include "server.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "logging.hpp"
#include "net.hpp"
#include "protocol.hpp"
#include "runtime.hpp"

namespace korimbel {

namespace {

constexpr const char* SERVER_TARGET = "korimbel_lib::server";
constexpr const char* LIB_TARGET = "korimbel_lib";
constexpr int LISTEN_BACKLOG = 128;
constexpr std::chrono::milliseconds ACCEPT_ERROR_PAUSE{100};

std::string address_text(const tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// A length too long for the monotonic clock gets the latest deadline the clock can hold.
steady::time_point deadline_after(steady::time_point now, std::uint64_t seconds) {
  auto room = std::chrono::duration_cast<std::chrono::seconds>(steady::time_point::max() - now);
  if (seconds >= static_cast<std::uint64_t>(room.count())) return steady::time_point::max();
  return now + std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

// The peer as the records name it; the socket may already have lost it.
std::string peer_text(tcp::socket& socket) {
  std::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  return ec ? std::string("an unknown peer") : address_text(endpoint);
}

long long whole_seconds(steady::duration d) {
  return std::chrono::ceil<std::chrono::seconds>(d).count();
}

// Gives whether the stream ended because nothing arrived for `idle`.
asio::awaitable<bool> serve_upload(tcp::socket& socket, steady::duration idle) {
  std::vector<char> buffer(DATA_BLOCK_SIZE);
  const auto executor = co_await asio::this_coro::executor;
  // Woken for a whole block at a time rather than for every segment: each wake-up of the reader
  // costs the sending side's processor as well, and on loopback, woken for every segment, the
  // upload ran at about 0.6 of the rate it reaches this way. The end of the stream, and a receive
  // window the sender cannot fill, still wake it at once.
  std::error_code ignored;
  socket.set_option(tcp::socket::receive_low_watermark(static_cast<int>(DATA_BLOCK_SIZE)), ignored);
  StallGuard stall(socket, idle);
  for (std::uint64_t reads = 1;; ++reads) {
    std::error_code ec;
    std::size_t n = co_await read_some(socket, asio::buffer(buffer), ec);
    if (ec || n == 0 || stall.expired()) co_return stall.expired();
    stall.progress();
    // A writer that always has bytes waiting never makes the reads wait; let the worker's other
    // tasks run now and then.
    if (reads % YIELD_EVERY == 0) co_await asio::post(executor, asio::use_awaitable);
  }
}

// Gives whether the stream ended because the reader took nothing for `idle`.
asio::awaitable<bool> serve_download(tcp::socket& socket, std::uint64_t seconds,
                                     steady::duration idle) {
  std::vector<char> block(DATA_BLOCK_SIZE, static_cast<char>(FILLER_BYTE));
  const auto deadline = deadline_after(steady::now(), seconds);
  const auto executor = co_await asio::this_coro::executor;
  StallGuard stall(socket, idle);
  for (std::uint64_t blocks = 1; steady::now() < deadline; ++blocks) {
    // Every block goes out whole; each write that moves bytes counts as progress, so a slow reader
    // is not taken for one that reads nothing.
    for (std::size_t done = 0; done < block.size();) {
      std::error_code ec;
      std::size_t n =
          co_await write_some(socket, asio::buffer(block.data() + done, block.size() - done), ec);
      if (ec || n == 0 || stall.expired()) co_return stall.expired();
      stall.progress();
      done += n;
    }
    // A peer that takes everything at once never makes the writes wait; let the worker's other
    // tasks run now and then.
    if (blocks % YIELD_EVERY == 0) co_await asio::post(executor, asio::use_awaitable);
  }
  co_return false;
}

// The connections the server holds: per remote address and in all. Shared with every connection
// task, each of which gives its place back when it ends.
struct ConnectionCount {
  std::mutex mutex;
  std::map<asio::ip::address, std::size_t> by_address;
  std::size_t total = 0;
};

// One connection's place in the count, given back when its task ends.
class Admission {
 public:
  Admission(std::shared_ptr<ConnectionCount> count, asio::ip::address address)
      : count_(std::move(count)), address_(std::move(address)) {}
  Admission(Admission&& other) noexcept = default;
  Admission& operator=(Admission&&) = delete;
  ~Admission() {
    if (!count_) return;
    std::lock_guard lock(count_->mutex);
    if (auto it = count_->by_address.find(address_); it != count_->by_address.end() && --it->second == 0)
      count_->by_address.erase(it);
    --count_->total;
  }

 private:
  std::shared_ptr<ConnectionCount> count_;
  asio::ip::address address_;
};

// The descriptor limit the accept loop plans with (the soft limit, which the program raises to the
// hard one at start).
std::size_t descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<int>::max();
  return static_cast<std::size_t>(limit.rlim_cur);
}

// What the accept loop keeps of the descriptor limit for the rest of the program.
struct DescriptorBudget {
  std::size_t reserve;
  std::size_t connections;  // the most connections the server holds

  DescriptorBudget(std::size_t limit, std::size_t wanted_reserve)
      : reserve(std::min(wanted_reserve, limit / 4)), connections(limit - reserve) {}
};

// Takes the next connection as a descriptor that is close-on-exec from the start (Asio's accept
// makes it without the flag; see open_close_on_exec). Connections that went away while waiting in
// the backlog are skipped, as Asio does. Gives -1 with `ec` set on failure.
asio::awaitable<int> accept_close_on_exec(tcp::acceptor& acceptor, sockaddr_in& peer,
                                          std::error_code& ec) {
  for (;;) {
    socklen_t length = sizeof peer;
    const int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      ec = {};
      co_return fd;
    }
    const int error = errno;
    if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return -1;
      continue;
    }
    ec = std::error_code(error, std::system_category());
    co_return -1;
  }
}

// `admission` is held for the life of the connection, and gives its place back with the frame.
asio::awaitable<void> connection_task(tcp::socket socket, tcp::endpoint peer, ServerLimits limits,
                                      [[maybe_unused]] Admission admission) {
  auto result = co_await handle_connection(std::move(socket), limits);
  if (!result)
    logging::get(SERVER_TARGET)
        ->warn("Connection error from {}: {}", address_text(peer), error_text(result.error()));
}

}  // namespace

asio::awaitable<Expected<void, std::error_code>> handle_connection(tcp::socket socket,
                                                                   ServerLimits limits) {
  CloseOnExit close_on_exit{socket};
  std::optional<LineReader> reader(std::in_place, socket);
  auto log = logging::get(SERVER_TARGET);

  std::string command;
  {
    TimeLimit time_limit(socket);
    time_limit.arm(limits.command_line);
    auto read = co_await reader->read_line(command);
    if (time_limit.disarm()) {
      log->debug("Closing connection from {}: no command line within {} s", peer_text(socket),
                 whole_seconds(limits.command_line));
      co_return Expected<void, std::error_code>{};
    }
    if (!read) co_return unexpected(read.error());
  }
  command = std::string(trim_whitespace(command));

  const Command parsed = parse_command(command);
  if (parsed.kind == CommandKind::unknown) {
    log->warn("Unknown command: {}", command);
    co_return Expected<void, std::error_code>{};
  }

  if (auto ec = co_await write_all(socket, READY_LINE)) co_return unexpected(ec);

  switch (parsed.kind) {
    case CommandKind::upload: {
      // Bytes the reader holds behind the command line are dropped with it, unread.
      const bool ended = reader->ended();
      reader.reset();
      if (!ended && co_await serve_upload(socket, limits.upload_idle))
        log->debug("Closing upload from {}: no data for {} s", peer_text(socket),
                   whole_seconds(limits.upload_idle));
      break;
    }
    case CommandKind::download:
      reader.reset();
      if (co_await serve_download(socket, parsed.seconds, limits.download_idle))
        log->debug("Closing download to {}: nothing read for {} s", peer_text(socket),
                   whole_seconds(limits.download_idle));
      break;
    case CommandKind::latency: {
      // The limit runs from "READY" and starts again with every PING; other lines do not renew it.
      TimeLimit ping_limit(socket);
      if (parsed.rounds > 0) ping_limit.arm(limits.ping);
      for (std::uint32_t round = 0; round < parsed.rounds; ++round) {
        std::string line;
        auto read = co_await reader->read_line(line);
        if (!read || *read == 0) break;
        if (trim_whitespace(line) == PING_WORD) {
          ping_limit.arm(limits.ping);
          if (auto ec = co_await write_all(socket, PONG_LINE)) {
            if (ping_limit.passed()) break;
            co_return unexpected(ec);
          }
        }
      }
      if (ping_limit.disarm())
        log->debug("Closing latency exchange with {}: no PING for {} s", peer_text(socket),
                   whole_seconds(limits.ping));
      break;
    }
    case CommandKind::unknown:
      break;
  }
  co_return Expected<void, std::error_code>{};
}

asio::awaitable<Expected<void, std::error_code>> start_server(std::uint16_t port,
                                                              ServerLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  std::error_code ec;
  const auto address = asio::ip::make_address_v4("0.0.0.0", ec);
  if (ec) co_return unexpected(ec);
  const tcp::endpoint endpoint(address, port);

  // Set up by hand, to choose the socket options. Address reuse is on: on Linux it only lets the
  // port be bound again while connections of an earlier run linger in TIME_WAIT (a restart right
  // after serving tests would fail for a minute otherwise); a second live listener on the port is
  // still refused.
  tcp::acceptor acceptor(executor);
  if (open_close_on_exec(acceptor, endpoint.protocol(), ec); ec) co_return unexpected(ec);
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) co_return unexpected(ec);
  if (acceptor.bind(endpoint, ec); ec) co_return unexpected(ec);
  if (acceptor.listen(LISTEN_BACKLOG, ec); ec) co_return unexpected(ec);
  if (acceptor.native_non_blocking(true, ec); ec) co_return unexpected(ec);

  auto log = logging::get(SERVER_TARGET);
  log->info("Korimbel TCP server listening on 0.0.0.0:{}", port);
  const std::size_t limit = descriptor_limit();
  const DescriptorBudget budget(limit, limits.descriptor_reserve);
  auto count = std::make_shared<ConnectionCount>();
  asio::steady_timer pause(executor);
  for (;;) {
    sockaddr_in raw_peer{};
    const int fd = co_await accept_close_on_exec(acceptor, raw_peer, ec);
    if (fd < 0) {
      log->error("Accept error: {}", error_text(ec));
      // A failing accept (no file descriptors left, say) fails again at once; a short pause keeps
      // the loop from spinning and flooding the log until the condition clears.
      pause.expires_after(ACCEPT_ERROR_PAUSE);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    const tcp::endpoint peer(asio::ip::address_v4(ntohl(raw_peer.sin_addr.s_addr)),
                             ntohs(raw_peer.sin_port));

    // Descriptors are handed out lowest first: every number below this one is in use.
    const std::size_t free_at_most = limit - std::min(limit, static_cast<std::size_t>(fd) + 1);
    std::optional<Admission> admission;
    std::string refusal;
    {
      std::lock_guard lock(count->mutex);
      std::size_t& mine = count->by_address[peer.address()];
      if (mine >= limits.per_address) {
        refusal = fmt::format("{} connections from that address are open", mine);
      } else if (count->total >= budget.connections || free_at_most < budget.reserve / 2) {
        refusal = fmt::format("keeping {} descriptors for the program's own work", budget.reserve);
      } else {
        ++mine;
        ++count->total;
        admission.emplace(count, peer.address());
      }
      if (mine == 0) count->by_address.erase(peer.address());
    }
    if (!admission) {
      ::close(fd);
      log->debug("Refused connection from {}: {}", address_text(peer), refusal);
      continue;
    }

    // Each connection goes to the next worker of the runtime and stays there.
    tcp::socket socket(runtime::context());
    if (socket.assign(tcp::v4(), fd, ec); ec) {
      ::close(fd);
      log->error("Accept error: {}", error_text(ec));
      continue;
    }
    log->debug("Connection from {}", address_text(peer));
    auto worker = socket.get_executor();
    asio::co_spawn(worker, connection_task(std::move(socket), peer, limits, std::move(*admission)),
                   asio::detached);
  }
}

asio::awaitable<void> server_task(std::uint16_t port) {
  auto result = co_await start_server(port);
  if (!result)
    logging::get(LIB_TARGET)->error("TCP server exited with error: {}", error_text(result.error()));
}

}  // namespace korimbel
