// Handing browse events from the daemon thread to a receiver's channel. A receiver that stops
// reading must not let the network park an unbounded number of sends on its channel, and one that
// falls behind a flood must still come back to the true state of its search: the events it missed
// are not kept, a snapshot of the search stands for them once it has caught up.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "mdns/mdns.hpp"

namespace mdns {

// Events that may wait for a receiver: the channel's own buffer and this many parked sends.
inline constexpr std::size_t CHANNEL_CAPACITY = 64;
inline constexpr std::size_t MAX_PARKED_EVENTS = 256;

struct Outlet {
  std::weak_ptr<BrowseChannel> channel;
  // Sends not yet completed; completions run on the receiver's executor, hence atomic.
  std::shared_ptr<std::atomic<std::size_t>> in_flight =
      std::make_shared<std::atomic<std::size_t>>(0);
  // Set by the first dropped event. Until the receiver has taken every event sent before it, all
  // events are dropped (a snapshot taken later holds what they said), then the snapshot is sent.
  bool overflowed = false;
};

enum class Delivery { Sent, Dropped, Closed };

// Sends one event, or drops it when the receiver is too far behind or overflowed; the first drop
// of an overflow is logged.
Delivery deliver(Outlet& out, BrowseEvent event);

// After an overflow, once the receiver has taken every event sent before: sends `snapshot()` and
// ends the overflow (Sent). Dropped while the receiver is still behind or nothing was dropped;
// Closed when the receiver has gone.
Delivery catch_up(Outlet& out, const std::function<ServicesSnapshot()>& snapshot);

struct HandOut {
  std::vector<int> closed;  // searches whose receiver has gone: their outlets are removed
  bool behind = false;      // a receiver is still catching up: hand out again soon
};

// One round of the daemon: the events of each search (browse id, event) to its outlet in order,
// then the snapshot, `snapshot(id)`, to each outlet that has caught up after an overflow.
HandOut hand_out(std::map<int, Outlet>& outlets, std::vector<std::pair<int, BrowseEvent>> events,
                 const std::function<ServicesSnapshot(int id)>& snapshot);

}  // namespace mdns
