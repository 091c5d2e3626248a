// Socket I/O straight to the socket, the time limits on its waits, connecting, the error texts.
#include "net.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <asio/connect.hpp>
#include <asio/ip/address.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "runtime.hpp"

namespace korimbel {

namespace {

// C0, DEL or C1 (U+0080..U+009F in UTF-8).
bool holds_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0)
      return true;
  }
  return false;
}

class NetCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "korimbel.net"; }
  std::string message(int value) const override {
    switch (static_cast<NetError>(value)) {
      case NetError::write_zero: return "write zero";
      case NetError::timed_out: return "timed out";
      case NetError::invalid_address: return "invalid address (it holds a control character)";
    }
    return "network error";
  }
};

// Calls `attempt` (one non-blocking read or write that sets `ec`) until the socket is ready for it,
// waiting for `readiness` between the tries. Going straight to the socket while it has bytes or
// room matters: Asio's own asynchronous reads and writes hand every completion through the
// scheduler, which cost the download stream a third of its rate when the server wrote that way,
// and a tenth when the client read that way.
template <class Attempt>
asio::awaitable<std::size_t> straight(tcp::socket& socket, tcp::socket::wait_type readiness,
                                      std::error_code& ec, Attempt attempt) {
  ec = {};
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  if (ec) co_return 0;
  for (;;) {
    std::size_t n = attempt();
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return n;
    ec = {};
    co_await socket.async_wait(readiness, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return 0;
  }
}

}  // namespace

const std::error_category& net_category() {
  static const NetCategory category;
  return category;
}

std::error_code make_error_code(NetError e) { return {static_cast<int>(e), net_category()}; }

std::string error_text(const std::error_code& ec) {
  if (ec.category() == asio::error::get_system_category() ||
      ec.category() == std::system_category() || ec.category() == std::generic_category())
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  return ec.message();
}

asio::awaitable<std::size_t> read_some(tcp::socket& socket, asio::mutable_buffer buffer,
                                       std::error_code& ec) {
  co_return co_await straight(socket, tcp::socket::wait_read, ec,
                              [&] { return socket.read_some(buffer, ec); });
}

asio::awaitable<std::size_t> write_some(tcp::socket& socket, asio::const_buffer buffer,
                                        std::error_code& ec) {
  co_return co_await straight(socket, tcp::socket::wait_write, ec,
                              [&] { return socket.write_some(buffer, ec); });
}

asio::awaitable<std::error_code> write_all(tcp::socket& socket, std::string_view bytes) {
  std::error_code ec;
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t n =
        co_await write_some(socket, asio::buffer(bytes.data() + done, bytes.size() - done), ec);
    if (ec) co_return ec;
    if (n == 0) co_return make_error_code(NetError::write_zero);
    done += n;
  }
  co_return ec;
}

void shutdown_and_close(tcp::socket& socket) {
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

TimeLimit::TimeLimit(tcp::socket& socket) : state_(std::make_shared<State>(socket)) {}

TimeLimit::~TimeLimit() {
  // The pending wait keeps the state alive; it must not touch the socket any more.
  state_->owner_gone = true;
  state_->armed = false;
  state_->timer.cancel();
}

void TimeLimit::wait(const std::shared_ptr<State>& state) {
  const std::uint64_t id = ++state->wait_id;
  state->waiting = true;
  state->timer.expires_at(state->deadline);
  state->timer.async_wait([state, id](std::error_code) {
    if (id != state->wait_id) return;  // replaced by a wait for an earlier deadline
    state->waiting = false;
    if (state->owner_gone || !state->armed) return;
    if (steady::now() < state->deadline) {
      wait(state);  // armed again since this wait began
      return;
    }
    state->expired = true;
    std::error_code ignored;
    if (state->action == Action::close)
      state->socket->close(ignored);
    else
      state->socket->cancel(ignored);
  });
}

void TimeLimit::arm(steady::duration limit, Action action) {
  auto& s = *state_;
  s.deadline = steady::now() + limit;
  s.action = action;
  s.armed = true;
  s.expired = false;
  // A pending wait that ends no later than the new deadline serves; one that ends later does not.
  if (!s.waiting || s.timer.expiry() > s.deadline) wait(state_);
}

bool TimeLimit::disarm() {
  auto& s = *state_;
  const bool expired = s.armed && s.expired;
  s.armed = false;
  s.expired = false;
  return expired;
}

StallGuard::StallGuard(tcp::socket& socket, steady::duration limit)
    : timer_(socket.get_executor()), state_(std::make_shared<State>()) {
  state_->socket = &socket;
  state_->timer = &timer_;
  auto secs = std::chrono::ceil<std::chrono::seconds>(limit).count();
  state_->limit_ticks = static_cast<int>(std::max<decltype(secs)>(1, secs));
  schedule(state_);
}

StallGuard::~StallGuard() {
  state_->armed = false;
  timer_.cancel();
}

void StallGuard::schedule(const std::shared_ptr<State>& state) {
  state->timer->expires_after(std::chrono::seconds(1));
  state->timer->async_wait([state](std::error_code ec) {
    if (ec || !state->armed) return;
    std::error_code ignored;
    const std::size_t unread = state->socket->available(ignored);
    if (state->counter != state->seen || unread != state->unread) {
      state->seen = state->counter;
      state->unread = unread;
      state->idle_ticks = 0;
    } else if (++state->idle_ticks >= state->limit_ticks) {
      state->expired = true;
      state->socket->cancel(ignored);
      return;
    }
    schedule(state);
  });
}

asio::awaitable<std::error_code> connect_within(tcp::socket& socket, std::string host,
                                                std::uint16_t port, steady::duration limit) {
  std::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  if (holds_control_character(host)) co_return make_error_code(NetError::invalid_address);
  if (host.empty()) co_return std::error_code(asio::error::host_not_found);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // Brackets hold an IPv6 literal and nothing else, as in "[::1]:15201".
    auto address = asio::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
    if (ec) co_return std::error_code(asio::error::host_not_found);
    endpoints.emplace_back(address, port);
  } else if (auto address = asio::ip::make_address(host, ec); !ec) {
    endpoints.emplace_back(address, port);
  } else {
    // Not a numeric address: a name lookup, without the "configured addresses only" filter so that
    // a loopback-only host still resolves. It runs on a blocking thread of the runtime: Asio's own
    // asynchronous lookup starts a thread of its own at its first use, and a thread it cannot
    // start ends the awaiting task by an exception.
    tcp::resolver resolver(socket.get_executor());
    auto results = co_await runtime::blocking([&] {
      std::error_code lookup;
      auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::flags(), lookup);
      return std::pair{std::move(found), lookup};
    });
    if (results.second) co_return results.second;
    for (const auto& entry : results.first) endpoints.push_back(entry.endpoint());
  }
  TimeLimit time_limit(socket);
  time_limit.arm(limit, TimeLimit::Action::close);
  // Each address gets a fresh socket, opened here rather than inside Asio's connect: that one
  // reports a socket it could not open (no descriptors left, say) as "operation aborted".
  ec = std::error_code(asio::error::host_not_found);
  for (const auto& endpoint : endpoints) {
    std::error_code ignored;
    socket.close(ignored);
    ec = {};
    if (open_close_on_exec(socket, endpoint.protocol(), ec); ec) break;
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec || time_limit.passed()) break;
  }
  if (time_limit.disarm() && ec) co_return make_error_code(NetError::timed_out);
  co_return ec;
}

}  // namespace korimbel
