// The test server: the accept loop and the one-exchange connection handler.
#include "server.hpp"

#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "logging.hpp"
#include "protocol.hpp"
#include "runtime.hpp"

namespace korimbel {

namespace {

constexpr const char* SERVER_TARGET = "korimbel_lib::server";
constexpr const char* LIB_TARGET = "korimbel_lib";
constexpr int LISTEN_BACKLOG = 128;
constexpr std::chrono::milliseconds ACCEPT_ERROR_PAUSE{100};
constexpr std::uint64_t YIELD_EVERY_BLOCKS = 64;

std::string address_text(const tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// A length too long for the monotonic clock gets the latest deadline the clock can hold.
steady::time_point deadline_after(steady::time_point now, std::uint64_t seconds) {
  auto room = std::chrono::duration_cast<std::chrono::seconds>(steady::time_point::max() - now);
  if (seconds >= static_cast<std::uint64_t>(room.count())) return steady::time_point::max();
  return now + std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

asio::awaitable<void> serve_upload(tcp::socket& socket) {
  std::vector<char> buffer(DATA_BLOCK_SIZE);
  for (;;) {
    std::error_code ec;
    std::size_t n = co_await socket.async_read_some(asio::buffer(buffer),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) co_return;
  }
}

asio::awaitable<void> serve_download(tcp::socket& socket, std::uint64_t seconds) {
  std::vector<char> block(DATA_BLOCK_SIZE, static_cast<char>(FILLER_BYTE));
  const auto deadline = deadline_after(steady::now(), seconds);
  const auto executor = co_await asio::this_coro::executor;
  for (std::uint64_t blocks = 1; steady::now() < deadline; ++blocks) {
    if (co_await write_all(socket, std::string_view(block.data(), block.size()))) co_return;
    // A peer that takes everything at once never makes the writes wait; let the worker's other
    // tasks run now and then.
    if (blocks % YIELD_EVERY_BLOCKS == 0) co_await asio::post(executor, asio::use_awaitable);
  }
}

asio::awaitable<void> connection_task(tcp::socket socket, tcp::endpoint peer) {
  auto result = co_await handle_connection(std::move(socket));
  if (!result)
    logging::get(SERVER_TARGET)
        ->warn("Connection error from {}: {}", address_text(peer), error_text(result.error()));
}

}  // namespace

asio::awaitable<Expected<void, std::error_code>> handle_connection(tcp::socket socket) {
  CloseOnExit close_on_exit{socket};
  std::optional<LineReader> reader(std::in_place, socket);

  std::string command;
  if (auto read = co_await reader->read_line(command); !read) co_return unexpected(read.error());
  command = std::string(trim_whitespace(command));

  const Command parsed = parse_command(command);
  if (parsed.kind == CommandKind::unknown) {
    logging::get(SERVER_TARGET)->warn("Unknown command: {}", command);
    co_return Expected<void, std::error_code>{};
  }

  if (auto ec = co_await write_all(socket, READY_LINE)) co_return unexpected(ec);

  switch (parsed.kind) {
    case CommandKind::upload: {
      // Bytes the reader holds behind the command line are dropped with it, unread.
      const bool ended = reader->ended();
      reader.reset();
      if (!ended) co_await serve_upload(socket);
      break;
    }
    case CommandKind::download:
      reader.reset();
      co_await serve_download(socket, parsed.seconds);
      break;
    case CommandKind::latency:
      for (std::uint32_t round = 0; round < parsed.rounds; ++round) {
        std::string line;
        auto read = co_await reader->read_line(line);
        if (!read || *read == 0) break;
        if (trim_whitespace(line) == PING_WORD) {
          if (auto ec = co_await write_all(socket, PONG_LINE)) co_return unexpected(ec);
        }
      }
      break;
    case CommandKind::unknown:
      break;
  }
  co_return Expected<void, std::error_code>{};
}

asio::awaitable<Expected<void, std::error_code>> start_server(std::uint16_t port) {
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
  if (acceptor.open(endpoint.protocol(), ec); ec) co_return unexpected(ec);
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) co_return unexpected(ec);
  if (acceptor.bind(endpoint, ec); ec) co_return unexpected(ec);
  if (acceptor.listen(LISTEN_BACKLOG, ec); ec) co_return unexpected(ec);

  auto log = logging::get(SERVER_TARGET);
  log->info("Korimbel TCP server listening on 0.0.0.0:{}", port);
  asio::steady_timer pause(executor);
  for (;;) {
    // Each connection goes to the next worker of the runtime and stays there.
    tcp::socket socket(runtime::context());
    tcp::endpoint peer;
    ec = {};
    co_await acceptor.async_accept(socket, peer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      log->error("Accept error: {}", error_text(ec));
      // A failing accept (no file descriptors left, say) fails again at once; a short pause keeps
      // the loop from spinning and flooding the log until the condition clears.
      pause.expires_after(ACCEPT_ERROR_PAUSE);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    log->debug("Connection from {}", address_text(peer));
    auto worker = socket.get_executor();
    asio::co_spawn(worker, connection_task(std::move(socket), peer), asio::detached);
  }
}

asio::awaitable<void> server_task(std::uint16_t port) {
  auto result = co_await start_server(port);
  if (!result)
    logging::get(LIB_TARGET)->error("TCP server exited with error: {}", error_text(result.error()));
}

}  // namespace korimbel
