// The test server: listens on every IPv4 address and serves one exchange of the line protocol per
// accepted connection, each in a detached task of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "result.hpp"

namespace korimbel {

// Binds 0.0.0.0:`port` (no address reuse, backlog 128), logs "Korimbel TCP server listening on
// 0.0.0.0:{port}" and accepts for ever, spawning one detached connection task per connection on the
// awaiting coroutine's executor. Returns only when the listening socket cannot be set up, with that
// failure.
//
// A peer that holds a connection without using it is cut off, so that silent peers cannot use up
// the process's descriptors: these are the waits the server bounds.
struct ServerLimits {
  // From the connection's start to the end of its command line; a client sends it at once.
  std::chrono::steady_clock::duration command_line = std::chrono::seconds(10);
  // Latency: from "READY" or the last PING to the next PING.
  std::chrono::steady_clock::duration ping = std::chrono::seconds(30);
  // Upload: a time in which no byte arrives.
  std::chrono::steady_clock::duration upload_idle = std::chrono::seconds(30);
  // Download: a time in which the reader takes no byte.
  std::chrono::steady_clock::duration download_idle = std::chrono::seconds(30);

  // Connections one remote address may hold at once. A test needs one at a time; the bound leaves
  // room for several copies behind one address, and keeps one peer from taking every descriptor.
  std::size_t per_address = 32;
  // Descriptors kept for the program's own work (history, tests, discovery): the server holds no
  // more connections than the descriptor limit less this reserve (a quarter of the limit at most),
  // and none while an accepted descriptor's number shows fewer than half the reserve free.
  std::size_t descriptor_reserve = 256;
};
// A connection beyond these bounds is accepted and closed at once, without a word, with a debug
// record: left waiting in the backlog, it would hold up the connections of other peers behind it.

asio::awaitable<Expected<void, std::error_code>> start_server(std::uint16_t port,
                                                              ServerLimits limits = {});

// The server task: awaits start_server and, when it fails, logs "TCP server exited with error: {}"
// under target korimbel_lib. Meant to be spawned detached: runtime::spawn(server_task(SERVER_PORT)).
asio::awaitable<void> server_task(std::uint16_t port);

// Serves exactly one exchange (upload sink, download source, latency rounds, or nothing for an
// unknown command) and closes the connection, sending direction first. Fails only when reading the
// command line or writing "READY\n" or "PONG\n" fails.
// A wait that passes its limit ends the exchange with success, with a debug record.
asio::awaitable<Expected<void, std::error_code>> handle_connection(asio::ip::tcp::socket socket,
                                                                   ServerLimits limits = {});

}  // namespace korimbel
