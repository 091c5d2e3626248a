// Peer discovery: announces this copy's test service over multicast DNS, browses for the other
// copies and keeps the peer list of AppState, telling the page about each change.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "emitter.hpp"
#include "mdns/mdns.hpp"
#include "records.hpp"
#include "utf8.hpp"

namespace korimbel {

inline constexpr const char* SERVICE_TYPE = "_korimbel._tcp.local.";
inline constexpr const char* FALLBACK_HOST_TEXT = "Korimbel-Device";

// The steps of the multicast DNS library and of the system that the task uses, so that tests can
// put a scripted daemon in place of the real one.
struct DiscoveryOps {
  std::function<mdns::Result<std::shared_ptr<mdns::Daemon>>()> create_daemon;
  std::function<mdns::Result<mdns::ServiceInfo>(
      std::string type, std::string instance, std::string host,
      std::vector<asio::ip::address> addresses, std::uint16_t port,
      std::vector<std::pair<std::string, std::string>> txt)>
      make_service_info;
  // The computer's host name, or nothing when it cannot be read.
  std::function<std::optional<std::string>()> read_host_text;
};

// The real engine and the system host name.
DiscoveryOps system_discovery_ops();

// The long-lived discovery task: register, browse, then apply every resolved and removed service
// to `state.peers` and emit "peer-discovered" / "peer-removed" through `emitter`. When the engine
// had to drop events because the task fell behind, the snapshot it sends once the task has caught
// up brings the list to the engine's state the same way (only what differs). It ends only when
// a library step fails, the event channel closes or the peers lock is found poisoned. `state` must
// outlive the task (the program's AppState lives for the whole process).
asio::awaitable<void> run_discovery(AppState& state, std::shared_ptr<Emitter> emitter);
asio::awaitable<void> run_discovery(AppState& state, std::shared_ptr<Emitter> emitter,
                                    DiscoveryOps ops);

// Removes every peer whose id equals `id` byte for byte, keeping the others in order. The caller
// holds the peers lock.
void remove_peer_by_id(std::vector<Peer>& peers, std::string_view id);

// The longest start of `text` (valid UTF-8) that fits one DNS label, 63 bytes, cut only between
// characters.
std::string fit_dns_label(std::string_view text);

// The host name as text: gethostname(), with invalid UTF-8 replaced by U+FFFD; nothing when it
// cannot be read or is empty.
std::optional<std::string> read_host_text();

// "{a, b}" in the order the set yields them; IPv6 in compressed form without a zone.
std::string format_address_set(const std::vector<asio::ip::address>& addresses);

}  // namespace korimbel
