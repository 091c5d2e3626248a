// The responder side (RFC 6762 §6-§9, RFC 6763 §12): the records a registered service publishes,
// its probe and announcement schedule, and the answer plan for a query. It sends nothing itself;
// the engine turns plans into datagrams.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

#include "mdns/clock.hpp"
#include "mdns/mdns.hpp"
#include "mdns/wire.hpp"

namespace mdns {

inline constexpr std::uint16_t MDNS_PORT = 5353;

// One IPv4 link the daemon works on.
struct Interface {
  int index = 0;
  std::string name;
  asio::ip::address_v4 address;
  asio::ip::address_v4 netmask;
  std::vector<asio::ip::address_v6> v6;  // routable IPv6 addresses, published as AAAA
  bool operator==(const Interface&) const = default;
};

// Whether `source` lies in the subnet of the link (RFC 6762 §11: unicast answers only on-link).
bool on_link(const Interface& iface, const asio::ip::address& source);

enum class PublishState { Probing, Announcing, Established };

struct Publication {
  ServiceInfo info;
  wire::Name type;
  wire::Name fullname;
  wire::Name host;
  PublishState state = PublishState::Probing;
  int sent = 0;    // probes or announcements sent in the current state
  TimePoint next;  // when the next one is due
};

struct AnswerPlan {
  std::vector<wire::Record> multicast;
  std::vector<wire::Record> multicast_additional;
  bool delay_multicast = false;  // shared records are answered after 20-120 ms (§6)
  std::vector<wire::Record> unicast;  // to the asker: QU questions (§5.4) or legacy queries (§6.7)
  std::vector<wire::Record> unicast_additional;
  bool legacy = false;
  bool empty() const { return multicast.empty() && unicast.empty(); }
};

// A message the responder wants sent to the multicast group of one interface.
struct ScheduledSend {
  int ifindex = 0;
  wire::Message message;
  bool is_announcement = false;
};

class Responder {
 public:
  explicit Responder(std::uint32_t seed = 1) : rng_(seed) {}

  // The info must come from make_service_info; the first probe waits 0-250 ms (§8.1).
  void add(const ServiceInfo& info, TimePoint now);
  // Restarts the announcements of the published services, for instance on a new interface.
  void reannounce(TimePoint now);

  // Probes and announcements due by `now`, one message per interface.
  std::vector<ScheduledSend> tick(TimePoint now, const std::vector<Interface>& ifaces);
  std::optional<TimePoint> next_wakeup() const;

  // The answer plan for a query that arrived on `iface` from `source`.
  AnswerPlan answer(const wire::Message& query, const Interface& iface,
                    const asio::ip::udp::endpoint& source) const;

  // Names of ours for which `message` carries records that are not ours (§9); a response's
  // answers and additionals, or a probe's proposals in the authority section.
  std::vector<std::string> conflicts(const wire::Message& message,
                                     const std::vector<Interface>& ifaces) const;

  // Every record of the answering services as published on `iface` (TTLs as announced).
  std::vector<wire::Record> published_records(const Interface& iface) const;
  // The same records with TTL 0 (§10.1).
  std::vector<wire::Record> goodbye_records(const Interface& iface) const;

  const std::vector<Publication>& publications() const { return pubs_; }

 private:
  std::vector<wire::Record> records(const Publication& pub, const Interface& iface) const;
  wire::Message probe(const Publication& pub, const Interface& iface) const;

  std::vector<Publication> pubs_;
  std::minstd_rand rng_;
};

// The DNS-SD service type enumeration name (RFC 6763 §9).
const wire::Name& services_meta_name();

}  // namespace mdns
