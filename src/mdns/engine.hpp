// The engine core: one responder, the browsers and the cache, driven by datagrams and ticks with
// an injected `now`. It routes the responder's plans into datagrams (multicast now, multicast
// after a delay, unicast to the asker) and loops its own answers back into its own cache, so
// that this daemon's browsers see its own services without reading its own packets twice.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

#include "mdns/browser.hpp"
#include "mdns/cache.hpp"
#include "mdns/clock.hpp"
#include "mdns/mdns.hpp"
#include "mdns/responder.hpp"

namespace mdns {

// Room for a datagram on an ordinary Ethernet link (§17 allows more, but fragments get lost).
inline constexpr std::size_t MAX_DATAGRAM = 1440;

struct Datagram {
  int ifindex = 0;
  asio::ip::udp::endpoint to;
  std::vector<std::uint8_t> bytes;
};

const asio::ip::udp::endpoint& multicast_group_v4();

class Engine {
 public:
  using EventSink = std::function<void(int browse_id, BrowseEvent event)>;

  Engine(std::uint32_t seed, EventSink events);

  void set_interfaces(std::vector<Interface> ifaces, TimePoint now);
  const std::vector<Interface>& interfaces() const { return ifaces_; }
  void add_service(const ServiceInfo& info, TimePoint now);
  // Starts a search; SearchStarted and whatever the cache already knows are reported at once.
  int add_browse(const wire::Name& type, TimePoint now);
  void stop_browse(int id);
  // What a receiver of the search that had every event would know now: its resolved services.
  ServicesSnapshot snapshot(int browse_id) const;

  void on_datagram(std::span<const std::uint8_t> bytes, int ifindex,
                   const asio::ip::udp::endpoint& from, TimePoint now);
  void tick(TimePoint now);
  // Goodbyes for every published record on every interface (§10.1).
  void say_goodbye(TimePoint now);
  std::optional<TimePoint> next_wakeup() const;
  // Datagrams produced so far, in order.
  std::vector<Datagram> take_outgoing();

  const Cache& cache() const { return cache_; }
  const Responder& responder() const { return responder_; }
  // (name, source) pairs whose conflict has been logged; at most MAX_LOGGED_CONFLICTS.
  std::size_t logged_conflict_count() const { return logged_conflicts_.size(); }

  // Spoofed sources must not grow the memory of logged conflicts; past this many it starts over,
  // so a real conflict is logged again now and then rather than never.
  static constexpr std::size_t MAX_LOGGED_CONFLICTS = 256;

 private:
  struct PendingResponse {
    int ifindex = 0;
    TimePoint due;
    std::vector<wire::Record> answers;
    std::vector<wire::Record> additional;
  };

  const Interface* find_interface(int ifindex) const;
  void send(int ifindex, const asio::ip::udp::endpoint& to, const wire::Message& m, TimePoint now);
  void send_multicast_response(int ifindex, std::vector<wire::Record> answers,
                               std::vector<wire::Record> additional, TimePoint now);
  void handle_query(const wire::Message& m, const Interface& iface,
                    const asio::ip::udp::endpoint& from, TimePoint now);
  void handle_response(const wire::Message& m, const asio::ip::udp::endpoint& from, TimePoint now);
  void feed_own_records(TimePoint now);
  void update_browsers(TimePoint now);
  // Tells the cache which records the searches use, so that a flood evicts the others first.
  void mark_uses();
  void send_queries(TimePoint now);
  void log_conflicts(const wire::Message& m, const asio::ip::udp::endpoint& from);

  std::minstd_rand rng_;
  EventSink events_;
  std::vector<Interface> ifaces_;
  Responder responder_;
  Cache cache_;
  std::map<int, Browser> browsers_;
  int next_browse_id_ = 1;
  std::vector<PendingResponse> pending_;
  std::map<std::pair<int, std::string>, TimePoint> last_multicast_;  // (ifindex, record key)
  std::deque<std::pair<std::size_t, TimePoint>> sent_hashes_;
  std::set<std::string> logged_conflicts_;
  std::vector<Datagram> outgoing_;
};

}  // namespace mdns
