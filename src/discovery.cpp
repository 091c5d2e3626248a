// The discovery task: one registration, one browse, then the peer list kept in step with what the
// multicast DNS engine reports.
#include "discovery.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <type_traits>
#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "config.hpp"
#include "json.hpp"
#include "logging.hpp"

namespace korimbel {
namespace {

constexpr std::string_view LOG_TARGET = "korimbel_lib::discovery";
constexpr std::size_t DNS_LABEL_MAX = 63;

std::shared_ptr<spdlog::logger> log() { return logging::get(LOG_TARGET); }

// Reported straight to standard error, as a task that fails outright would be: the logger's filter
// must not be able to hide the end of discovery.
void report_poisoned(std::string_view where) {
  std::fprintf(stderr, "discovery task failed: %s while %.*s; peer discovery has stopped\n",
               POISONED_LOCK_TEXT, static_cast<int>(where.size()), where.data());
  std::fflush(stderr);
}

std::string strip_trailing_dots(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return std::string(host);
}

std::optional<std::string> first_ipv4(const std::vector<asio::ip::address>& addresses) {
  for (const auto& a : addresses) {
    if (a.is_v4()) return a.to_v4().to_string();
  }
  return std::nullopt;
}

// A DNS label holds at most 63 bytes: a longer name (Linux allows host names of 64 bytes, and
// "Korimbel-" adds 9) is shortened rather than left unannounced.
std::string fitted_label(std::string_view what, const std::string& label) {
  std::string fitted = fit_dns_label(label);
  if (fitted.size() < label.size()) {
    log()->info("mDNS: {} '{}' is longer than {} bytes; shortened to '{}'", what, label,
                DNS_LABEL_MAX, fitted);
  }
  return fitted;
}

// Each dot-separated label of the host name on its own.
std::string fitted_host_name(std::string_view host_text) {
  std::string out;
  for (std::size_t start = 0;;) {
    std::size_t dot = host_text.find('.', start);
    std::string_view label = host_text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    out += fitted_label("host name label", std::string(label));
    if (dot == std::string_view::npos) return out;
    out += '.';
    start = dot + 1;
  }
}

enum class Step { go_on, end_task };

// The entry a resolved service gives the list: none for this copy's own service or a service
// without an IPv4 address.
std::optional<Peer> peer_of(const std::string& own_fullname, const mdns::ResolvedService& service) {
  std::string fullname = utf8_text(service.fullname);
  if (fullname == own_fullname) return std::nullopt;
  auto ip = first_ipv4(service.addresses);
  if (!ip) return std::nullopt;
  return Peer{std::move(fullname), strip_trailing_dots(utf8_text(service.host)), std::move(*ip),
              service.port};
}

Step on_resolved(AppState& state, Emitter& emitter, const std::string& own_fullname,
                 const mdns::ResolvedService& service) {
  const std::string fullname = utf8_text(service.fullname);
  log()->info("mDNS resolved: {} addrs={}", fullname, format_address_set(service.addresses));
  if (fullname == own_fullname) {
    log()->info("mDNS: skipping own service");
    return Step::go_on;
  }
  auto found = peer_of(own_fullname, service);
  if (!found) return Step::go_on;

  Peer peer = std::move(*found);
  log()->info("Discovered peer: {} @ {}:{}", peer.name, peer.ip, peer.port);
  bool poisoned = false;
  {
    auto peers = state.peers.lock();
    // On a set mark the list is left as it is; the report waits until the lock is released.
    poisoned = peers.poisoned();
    if (!poisoned) {
      remove_peer_by_id(*peers, peer.id);
      peers->push_back(peer);
    }
  }
  if (poisoned) {
    report_poisoned("adding a discovered peer");
    return Step::end_task;
  }
  emitter.emit("peer-discovered", to_json(peer));
  return Step::go_on;
}

Step on_removed(AppState& state, Emitter& emitter, const std::string& raw_fullname) {
  const std::string fullname = utf8_text(raw_fullname);
  log()->info("Peer removed: {}", fullname);
  bool poisoned = false;
  {
    auto peers = state.peers.lock();
    poisoned = peers.poisoned();
    if (!poisoned) remove_peer_by_id(*peers, fullname);
  }
  if (poisoned) {
    report_poisoned("removing a peer");
    return Step::end_task;
  }
  emitter.emit("peer-removed", json_string(fullname));
  return Step::go_on;
}

bool same_peer(const Peer& a, const Peer& b) {
  return a.id == b.id && a.name == b.name && a.ip == b.ip && a.port == b.port;
}

// The engine dropped events while this task was behind, and now tells what is resolved: the list
// is brought to that state as the dropped events would have brought it, through the same steps
// (logs, list changes, events), and only where it differs.
Step on_snapshot(AppState& state, Emitter& emitter, const std::string& own_fullname,
                 const mdns::ServicesSnapshot& snapshot) {
  std::vector<Peer> listed;
  {
    auto peers = state.peers.lock();
    if (peers.poisoned()) {
      report_poisoned("catching up with the mDNS engine");
      return Step::end_task;
    }
    listed = *peers;
  }
  std::vector<std::string> resolved_ids;
  for (const auto& service : snapshot.services) resolved_ids.push_back(utf8_text(service.fullname));
  for (const auto& p : listed) {
    if (std::find(resolved_ids.begin(), resolved_ids.end(), p.id) != resolved_ids.end()) continue;
    if (on_removed(state, emitter, p.id) == Step::end_task) return Step::end_task;
  }
  for (const auto& service : snapshot.services) {
    auto peer = peer_of(own_fullname, service);
    if (!peer) continue;  // nothing to list, so nothing the list can lack
    bool known = std::any_of(listed.begin(), listed.end(),
                             [&](const Peer& p) { return same_peer(p, *peer); });
    if (known) continue;
    if (on_resolved(state, emitter, own_fullname, service) == Step::end_task) {
      return Step::end_task;
    }
  }
  return Step::go_on;
}

}  // namespace

void remove_peer_by_id(std::vector<Peer>& peers, std::string_view id) {
  std::erase_if(peers, [id](const Peer& p) { return p.id == id; });
}


std::string fit_dns_label(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t next = at + next_utf8(text, at).length;
    if (next > DNS_LABEL_MAX) break;
    end = at = next;
  }
  return std::string(text.substr(0, end));
}

std::optional<std::string> read_host_text() {
  long max = sysconf(_SC_HOST_NAME_MAX);
  if (max <= 0) max = HOST_NAME_MAX;
  std::string buf(static_cast<std::size_t>(max) + 1, '\0');
  if (gethostname(buf.data(), buf.size()) != 0) return std::nullopt;
  buf.resize(buf.find('\0') == std::string::npos ? buf.size() : buf.find('\0'));
  if (buf.empty()) return std::nullopt;
  return sanitize_utf8(buf);
}

std::string format_address_set(const std::vector<asio::ip::address>& addresses) {
  std::string out = "{";
  bool first = true;
  for (const auto& a : addresses) {
    if (!first) out += ", ";
    first = false;
    if (a.is_v6()) {
      // The zone is a local detail of how the packet arrived, not part of the address.
      out += asio::ip::address_v6(a.to_v6().to_bytes()).to_string();
    } else {
      out += a.to_string();
    }
  }
  out += "}";
  return out;
}

DiscoveryOps system_discovery_ops() {
  DiscoveryOps ops;
  ops.create_daemon = [] { return mdns::Daemon::create(); };
  ops.make_service_info = [](std::string type, std::string instance, std::string host,
                             std::vector<asio::ip::address> addresses, std::uint16_t port,
                             std::vector<std::pair<std::string, std::string>> txt) {
    return mdns::make_service_info(std::move(type), std::move(instance), std::move(host),
                                   std::move(addresses), port, std::move(txt));
  };
  ops.read_host_text = [] { return read_host_text(); };
  return ops;
}

asio::awaitable<void> run_discovery(AppState& state, std::shared_ptr<Emitter> emitter) {
  co_await run_discovery(state, std::move(emitter), system_discovery_ops());
}

asio::awaitable<void> run_discovery(AppState& state, std::shared_ptr<Emitter> emitter,
                                    DiscoveryOps ops) {
  auto daemon = ops.create_daemon();
  if (!daemon) {
    log()->error("Failed to create mDNS daemon: {}", daemon.error().text);
    co_return;
  }

  const std::string host_text = ops.read_host_text().value_or(FALLBACK_HOST_TEXT);
  const std::string instance = fitted_label("instance name", "Korimbel-" + host_text);
  const std::string host_name = fitted_host_name(host_text) + ".local.";
  const std::string own_fullname = instance + "." + SERVICE_TYPE;

  auto info = ops.make_service_info(SERVICE_TYPE, instance, host_name, {}, SERVER_PORT, {});
  if (!info) {
    log()->error("Failed to build mDNS service info: {}", info.error().text);
    co_return;
  }
  info->enable_addr_auto();

  if (auto registered = (*daemon)->register_service(*info); registered) {
    log()->info("mDNS: registered as '{}'", instance);
  } else {
    log()->error("Failed to register mDNS service: {}", registered.error().text);
  }

  auto executor = co_await asio::this_coro::executor;
  auto receiver = (*daemon)->browse(SERVICE_TYPE, executor);
  if (!receiver) {
    log()->error("Failed to browse mDNS: {}", receiver.error().text);
    co_return;
  }
  std::shared_ptr<mdns::BrowseChannel> rx = std::move(*receiver);

  for (;;) {
    auto [ec, event] = co_await rx->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the channel is closed: no event can come any more

    Step step = Step::go_on;
    if (auto* resolved = std::get_if<mdns::ServiceResolved>(&event)) {
      step = on_resolved(state, *emitter, own_fullname, resolved->service);
    } else if (auto* removed = std::get_if<mdns::ServiceRemoved>(&event)) {
      step = on_removed(state, *emitter, removed->fullname);
    } else if (auto* snapshot = std::get_if<mdns::ServicesSnapshot>(&event)) {
      step = on_snapshot(state, *emitter, own_fullname, *snapshot);
    }
    if (step == Step::end_task) co_return;
  }
}

}  // namespace korimbel
