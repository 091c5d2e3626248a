// Two multicast DNS engines on one simulated link, with an injected clock: every multicast
// datagram of one reaches the other, and its own copy comes back to the sender as
// IP_MULTICAST_LOOP would bring it. A third address floods the link with fake services.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mdns/engine.hpp"

namespace mdns::testing {

using namespace std::chrono_literals;

inline wire::Name n(std::string_view t) { return wire::name_from_text(t).value(); }

inline const TimePoint T0 = TimePoint{} + 1000h;
inline const char* const KORIMBEL_TYPE = "_korimbel._tcp.local.";

struct Link {
  struct Node {
    Interface iface;
    std::vector<std::pair<int, BrowseEvent>> events;
    Engine engine;
    Node(std::uint32_t seed, std::string ip)
        : iface{2, "v", asio::ip::make_address_v4(ip), asio::ip::make_address_v4("255.255.255.0"), {}},
          engine(seed, [this](int id, BrowseEvent ev) { events.emplace_back(id, std::move(ev)); }) {
      engine.set_interfaces({iface}, T0);
    }
  };
  Node a{11, "10.77.0.1"};
  Node b{22, "10.77.0.2"};
  TimePoint now = T0;
  bool link_up = true;
  std::size_t b_queries = 0;  // query datagrams that `b` has sent

  void deliver(Node& from, Node& to) {
    for (auto& d : from.engine.take_outgoing()) {
      if (&from == &b) {
        auto m = wire::parse(d.bytes);
        b_queries += m && !m->is_response();
      }
      asio::ip::udp::endpoint src(from.iface.address, MDNS_PORT);
      if (link_up) to.engine.on_datagram(d.bytes, 2, src, now);
      if (d.to.address().is_multicast()) from.engine.on_datagram(d.bytes, 2, src, now);
    }
  }
  void run_for(Duration d, Duration step = 10ms) {
    for (auto end = now + d; now < end; now += step) {
      a.engine.tick(now);
      b.engine.tick(now);
      deliver(a, b);
      deliver(b, a);
    }
  }
  static std::vector<std::string> kinds(const std::vector<std::pair<int, BrowseEvent>>& evs) {
    std::vector<std::string> out;
    const char* names[] = {"started", "found", "resolved", "removed", "stopped", "snapshot"};
    for (const auto& [id, ev] : evs) out.push_back(names[ev.index()]);
    return out;
  }
  // Steps both nodes until `node` reports a removal; the time it took, or nothing within `limit`.
  std::optional<Duration> run_until_removed(Node& node, Duration limit, Duration step = 10ms) {
    TimePoint start = now;
    for (std::size_t seen = node.events.size(); now - start < limit;) {
      run_for(step, step);
      for (; seen < node.events.size(); ++seen) {
        if (std::holds_alternative<ServiceRemoved>(node.events[seen].second)) return now - start;
      }
    }
    return std::nullopt;
  }
  void publish(Node& node, std::string instance, std::optional<std::uint32_t> ttl = {}) {
    auto info = make_service_info(KORIMBEL_TYPE, instance, instance + ".local.", {}, 15201, {});
    info->enable_addr_auto();
    info->ttl_override = ttl;
    node.engine.add_service(*info, now);
  }
  // PTR records (TTL 4500 s) of `count` services that do not exist, at `to`. Each datagram costs
  // the browser a pass over all the services it knows: larger ones make a large flood cheap.
  void flood(Node& to, const std::string& tag, int count, int per_datagram = 30) {
    const wire::Name type = n(KORIMBEL_TYPE);
    const asio::ip::udp::endpoint faker(asio::ip::make_address_v4("10.77.0.66"), MDNS_PORT);
    for (int i = 0; i < count;) {
      wire::Message m;
      m.flags = wire::FLAG_RESPONSE | wire::FLAG_AUTHORITATIVE;
      for (int k = 0; k < per_datagram && i < count; ++k, ++i) {
        wire::Name target = type;
        target.insert(target.begin(), "fake-" + tag + "-" + std::to_string(i));
        m.answers.push_back({type, wire::TYPE_PTR, wire::CLASS_IN, false, 4500, wire::Ptr{target}});
      }
      to.engine.on_datagram(wire::encode(m), 2, faker, now);
    }
  }
};

}  // namespace mdns::testing
