// Handing browse events from the daemon thread to a receiver's channel. A receiver that stops
// reading must not let the network park an unbounded number of sends on its channel.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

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
  std::size_t dropped = 0;  // since the receiver last kept up
};

enum class Delivery { Sent, Dropped, Closed };

inline Delivery deliver(Outlet& out, BrowseEvent event) {
  auto channel = out.channel.lock();
  if (!channel || !channel->is_open()) return Delivery::Closed;
  if (out.in_flight->load() >= CHANNEL_CAPACITY + MAX_PARKED_EVENTS) {
    ++out.dropped;
    return Delivery::Dropped;
  }
  out.dropped = 0;
  out.in_flight->fetch_add(1);
  channel->async_send(std::error_code{}, std::move(event),
                      [count = out.in_flight](std::error_code) { count->fetch_sub(1); });
  return Delivery::Sent;
}

}  // namespace mdns
