// Event delivery to browse receivers; see delivery.hpp.
#include "mdns/delivery.hpp"

#include "mdns/log.hpp"

namespace mdns {

namespace {

// Counts the send before it starts. The completion handler holds its own shared_ptr to the counter
// and gives the count back, so it stays valid even after the Outlet is erased. Sent only means the
// send was started, not that the receiver took it.
Delivery send(Outlet& out, const std::shared_ptr<BrowseChannel>& channel, BrowseEvent event) {
  out.in_flight->fetch_add(1);
  channel->async_send(std::error_code{}, std::move(event),
                      [count = out.in_flight](std::error_code) { count->fetch_sub(1); });
  return Delivery::Sent;
}

}  // namespace

Delivery deliver(Outlet& out, BrowseEvent event) {
  auto channel = out.channel.lock();
  if (!channel || !channel->is_open()) return Delivery::Closed;
  if (out.overflowed) return Delivery::Dropped;
  // With 64 + 256 the limit is 320. When 320 sends are still unfinished, the next event sets the
  // overflow instead of being sent. From then on every event is dropped until catch_up clears the
  // flag.
  if (out.in_flight->load() >= CHANNEL_CAPACITY + MAX_PARKED_EVENTS) {
    out.overflowed = true;
    detail::log(LogLevel::Warn, "mDNS: browse receiver is not keeping up; dropping events");
    return Delivery::Dropped;
  }
  return send(out, channel, std::move(event));
}

Delivery catch_up(Outlet& out, const std::function<ServicesSnapshot()>& snapshot) {
  auto channel = out.channel.lock();
  if (!channel || !channel->is_open()) return Delivery::Closed;
  // Dropped here means there is nothing to send yet: no overflow happened, or sends started before
  // it are still pending.
  if (!out.overflowed || out.in_flight->load() > 0) return Delivery::Dropped;
  out.overflowed = false;
  ServicesSnapshot s = snapshot();
  detail::log(LogLevel::Debug, "mDNS: browse receiver has caught up; sent the " +
                                   std::to_string(s.services.size()) + " service(s) of " + s.type +
                                   " resolved now in place of the dropped events");
  return send(out, channel, std::move(s));
}

HandOut hand_out(std::map<int, Outlet>& outlets, std::vector<std::pair<int, BrowseEvent>> events,
                 const std::function<ServicesSnapshot(int id)>& snapshot) {
  HandOut result;
  for (auto& [id, ev] : events) {
    auto it = outlets.find(id);
    if (it == outlets.end()) continue;
    // Events for a browse id with no outlet are skipped. A closed receiver's outlet is erased at
    // its first event of the round.
    if (deliver(it->second, std::move(ev)) == Delivery::Closed) {
      outlets.erase(it);
      result.closed.push_back(id);
    }
  }
  // Runs after all of the round's events, so a receiver whose last pending send has just completed
  // gets its snapshot in this same round.
  for (auto it = outlets.begin(); it != outlets.end();) {
    const int id = it->first;
    if (catch_up(it->second, [&] { return snapshot(id); }) == Delivery::Closed) {
      it = outlets.erase(it);
      result.closed.push_back(id);
      continue;
    }
    // Any outlet still overflowed after its catch_up attempt makes the whole round report behind.
    result.behind = result.behind || it->second.overflowed;
    ++it;
  }
  return result;
}

}  // namespace mdns
