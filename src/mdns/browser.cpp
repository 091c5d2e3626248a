// Browser of one service type; see browser.hpp.
#include "mdns/browser.hpp"

#include <algorithm>
#include <set>

#include "mdns/log.hpp"

namespace mdns {

// Sets the first query at a random whole number of milliseconds between QUERY_FIRST_DELAY_MIN and
// QUERY_FIRST_DELAY_MAX after `now`, drawn from the shared generator.
QuerySchedule::QuerySchedule(TimePoint now, std::minstd_rand& rng) {
  std::uniform_int_distribution<int> d(static_cast<int>(timing::QUERY_FIRST_DELAY_MIN.count()),
                                       static_cast<int>(timing::QUERY_FIRST_DELAY_MAX.count()));
  next_ = now + milliseconds(d(rng));
}

// The next query follows after the current interval, and the interval then doubles up to
// QUERY_MAX_INTERVAL; an interval of 1 s gives gaps of 1 s, 2 s, 4 s and so on until the cap holds
// it.
void QuerySchedule::sent(TimePoint now) {
  next_ = now + interval_;
  interval_ = std::min<Duration>(interval_ * 2, timing::QUERY_MAX_INTERVAL);
}

Browser::Browser(wire::Name type, TimePoint now, std::minstd_rand& rng)
    : type_(std::move(type)), ptr_schedule_(now, rng) {}

// Works in three passes over the cache: drop services whose PTR record has gone, queue newly
// listed ones as Waiting, then carry each service forward from its SRV, address and TXT records.
// After that it gives up on hopeless services and admits waiting ones into the Resolving places.
std::vector<BrowseEvent> Browser::update(Cache& cache, TimePoint now, std::minstd_rand& rng) {
  std::vector<BrowseEvent> events;
  const std::string type_text = wire::name_to_text(type_);

  // Keyed by name_key, so the same target under different spellings of the name counts once, and
  // the lookups into services_ match.
  std::map<std::string, wire::Name> present;
  for (const auto* e : cache.find(type_, wire::TYPE_PTR)) {
    if (const auto* p = std::get_if<wire::Ptr>(&e->record.data)) {
      present.emplace(wire::name_key(p->target), p->target);
    }
  }
  for (auto it = services_.begin(); it != services_.end();) {
    if (!present.count(it->first)) {
      events.push_back(ServiceRemoved{type_text, wire::name_to_text(it->second.name)});
      it = services_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [key, name] : present) {
    if (services_.count(key)) continue;
    Service s;
    s.name = name;
    wait_for_place(s, now);
    services_.emplace(key, std::move(s));
    events.push_back(ServiceFound{type_text, wire::name_to_text(name)});
  }

  for (auto it = services_.begin(); it != services_.end();) {
    Service& s = it->second;
    auto srvs = cache.find(s.name, wire::TYPE_SRV);
    // A service with no SRV record now but with a host has lost the one it had, so it is dropped
    // and its PTR forgotten. One never given a host stays.
    if (srvs.empty()) {
      if (s.host) {
        events.push_back(ServiceRemoved{type_text, wire::name_to_text(s.name)});
        forget_ptr(cache, s);
        it = services_.erase(it);
        continue;
      }
      ++it;  // never had one: still waiting or being asked for it
      continue;
    }
    // With several SRV records (two hosts claiming one name) the freshest wins.
    const CacheEntry* srv_entry = *std::max_element(
        srvs.begin(), srvs.end(), [](auto* a, auto* b) { return a->received < b->received; });
    const auto& srv = std::get<wire::Srv>(srv_entry->record.data);
    const bool srv_is_new = !s.host;
    s.host = srv.target;
    ResolvedService r;
    r.fullname = wire::name_to_text(s.name);
    r.host = wire::name_to_text(srv.target);
    r.port = srv.port;
    for (const auto* e : cache.find(srv.target, wire::TYPE_A)) {
      r.addresses.emplace_back(std::get<wire::A>(e->record.data).address);
    }
    for (const auto* e : cache.find(srv.target, wire::TYPE_AAAA)) {
      r.addresses.emplace_back(std::get<wire::Aaaa>(e->record.data).address);
    }
    // Sorting and removing duplicates makes the comparison with the reported addresses independent
    // of cache order, so a mere reordering is not reported as a change.
    std::sort(r.addresses.begin(), r.addresses.end());
    r.addresses.erase(std::unique(r.addresses.begin(), r.addresses.end()), r.addresses.end());
    auto txts = cache.find(s.name, wire::TYPE_TXT);
    if (!txts.empty()) {
      const CacheEntry* t = *std::max_element(
          txts.begin(), txts.end(), [](auto* a, auto* b) { return a->received < b->received; });
      r.txt = wire::txt_pairs(std::get<wire::Txt>(t->record.data));
    }
    // Only a change from what was last reported emits ServiceResolved, so repeated updates with
    // the same records stay silent.
    if (!r.addresses.empty()) {
      s.stage = Stage::Resolved;  // its place is free for the next
      bool changed = !s.reported || s.reported->host != r.host || s.reported->port != r.port ||
                     s.reported->addresses != r.addresses || s.reported->txt != r.txt;
      if (changed) {
        s.reported = r;
        events.push_back(ServiceResolved{std::move(r)});
      }
    } else if (s.stage == Stage::Resolved) {
      wait_for_place(s, now);  // its addresses have gone: it must be asked for them again
    } else if (srv_is_new && s.stage == Stage::Resolving) {
      // Half-way: the address step gets tries of its own, starting at once.
      s.resolve = QuerySchedule(now, rng);
      s.asked = 0;
    }
    ++it;
  }
  give_up(cache, now, events);
  admit(now, rng);
  return events;
}

// Queue numbers only grow, so admit takes waiting services in the order they joined the queue,
// including those sent back after losing their addresses.
void Browser::wait_for_place(Service& s, TimePoint now) {
  s.stage = Stage::Waiting;
  s.asked = 0;
  s.waiting_since = now;
  s.queued = next_queue_++;
}

wire::Record Browser::ptr_of(const Service& s) const {
  wire::Record ptr;
  ptr.name = type_;
  ptr.type = wire::TYPE_PTR;
  ptr.data = wire::Ptr{s.name};
  return ptr;
}

void Browser::forget_ptr(Cache& cache, const Service& s) const { cache.erase(ptr_of(s)); }

// A Waiting service is hopeless after RESOLVE_WAIT_MAX without a place. A Resolving one is
// hopeless once all RESOLVE_TRIES are spent and RESOLVE_ANSWER_WAIT has passed since the last.
// Removal is announced only for services that were once reported.
void Browser::give_up(Cache& cache, TimePoint now, std::vector<BrowseEvent>& events) {
  std::size_t given_up = 0;
  for (auto it = services_.begin(); it != services_.end();) {
    const Service& s = it->second;
    bool hopeless = false;
    switch (s.stage) {
      case Stage::Waiting: hopeless = now - s.waiting_since >= RESOLVE_WAIT_MAX; break;
      case Stage::Resolving:
        hopeless = s.asked >= RESOLVE_TRIES && now - s.last_asked >= RESOLVE_ANSWER_WAIT;
        break;
      case Stage::Resolved: break;
    }
    if (!hopeless) {
      ++it;
      continue;
    }
    if (s.reported) events.push_back(ServiceRemoved{type_text(), wire::name_to_text(s.name)});
    // Without its PTR record the service is found afresh, and asked again, should it be announced
    // or answer a later PTR query (which then no longer lists it as known).
    forget_ptr(cache, s);
    it = services_.erase(it);
    ++given_up;
  }
  if (given_up > 0) {
    detail::log(LogLevel::Debug, "mDNS: gave up resolving " + std::to_string(given_up) +
                                     " service(s) of " + type_text() + ": no answer");
    // A real service may be among them, or may have had its records crowded out of the cache by
    // a flood: one PTR query, its known answers now free of the forgotten, lets it answer again.
    // RESOLVE_WAIT_MAX from now, so that the give-ups of one burst, which come over about that
    // long, share it.
    ptr_schedule_.no_later_than(now + RESOLVE_WAIT_MAX);
  }
}

std::size_t Browser::resolving_count() const {
  return static_cast<std::size_t>(std::count_if(services_.begin(), services_.end(), [](const auto& e) {
    return e.second.stage == Stage::Resolving;
  }));
}

// Fills the free places below MAX_RESOLVING with the earliest-queued waiters. With a limit of 4,
// one resolving and five waiting, three places open, and partial_sort brings the three lowest
// queue numbers to the front. Each admitted service starts with a fresh schedule and no tries
// counted.
void Browser::admit(TimePoint now, std::minstd_rand& rng) {
  std::size_t resolving = 0;
  std::vector<Service*> waiting;
  for (auto& [key, s] : services_) {
    if (s.stage == Stage::Resolving) ++resolving;
    if (s.stage == Stage::Waiting) waiting.push_back(&s);
  }
  if (waiting.empty() || resolving >= MAX_RESOLVING) return;
  std::size_t places = std::min(MAX_RESOLVING - resolving, waiting.size());
  std::partial_sort(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(places),
                    waiting.end(), [](auto* a, auto* b) { return a->queued < b->queued; });
  for (std::size_t i = 0; i < places; ++i) {
    Service& s = *waiting[i];
    s.stage = Stage::Resolving;
    s.asked = 0;
    s.resolve = QuerySchedule(now, rng);
  }
}

// Calling this counts as sending: each schedule it uses is advanced and each try recorded, so the
// caller must send every question returned.
std::vector<wire::Question> Browser::due_questions(TimePoint now) {
  std::vector<wire::Question> qs;
  if (ptr_schedule_.due(now)) {
    qs.push_back({type_, wire::TYPE_PTR, wire::CLASS_IN, false});
    ptr_schedule_.sent(now);
  }
  for (auto& [key, s] : services_) {
    if (s.stage != Stage::Resolving || s.asked >= RESOLVE_TRIES || !s.resolve.due(now)) continue;
    // Without a host the service is asked for its SRV and TXT records. Once a host is known, the
    // host is asked for its A and AAAA records, on the tries that update restarted at that point.
    if (!s.host) {
      qs.push_back({s.name, wire::TYPE_SRV, wire::CLASS_IN, false});
      qs.push_back({s.name, wire::TYPE_TXT, wire::CLASS_IN, false});
    } else {
      qs.push_back({*s.host, wire::TYPE_A, wire::CLASS_IN, false});
      qs.push_back({*s.host, wire::TYPE_AAAA, wire::CLASS_IN, false});
    }
    s.resolve.sent(now);
    ++s.asked;
    s.last_asked = now;
  }
  return qs;
}

// Services still Waiting that were never reported mark nothing. Records that only the cache holds
// are left unmarked for it to handle under its own rules.
void Browser::mark_uses(Cache& cache) const {
  for (const auto& [key, s] : services_) {
    // A service once reported keeps its records while it waits to be asked for new addresses.
    Cache::Use use = s.reported ? Cache::Use::Resolved
                     : s.stage == Stage::Resolving ? Cache::Use::Resolving
                                                   : Cache::Use::None;
    if (use == Cache::Use::None) continue;
    if (const auto* ptr = cache.entry(ptr_of(s))) cache.mark(ptr, use);
    for (auto type : {wire::TYPE_SRV, wire::TYPE_TXT}) {
      for (const auto* e : cache.find(s.name, type)) cache.mark(e, use);
    }
    if (!s.host) continue;
    for (auto type : {wire::TYPE_A, wire::TYPE_AAAA}) {
      for (const auto* e : cache.find(*s.host, type)) cache.mark(e, use);
    }
  }
}

std::vector<ResolvedService> Browser::reported_services() const {
  std::vector<ResolvedService> out;
  for (const auto& [key, s] : services_) {
    if (s.reported) out.push_back(*s.reported);
  }
  return out;
}

// Tells whether a record belongs to this browser. PTR records count only under the browsed type,
// SRV and TXT only under a known service name, and A and AAAA only under the host of some service.
bool Browser::wants(const wire::Name& name, std::uint16_t type) const {
  if (type == wire::TYPE_PTR) return wire::same_name(name, type_);
  auto it = services_.find(wire::name_key(name));
  if (it != services_.end()) return type == wire::TYPE_SRV || type == wire::TYPE_TXT;
  if (type != wire::TYPE_A && type != wire::TYPE_AAAA) return false;
  return std::any_of(services_.begin(), services_.end(), [&](const auto& e) {
    return e.second.host && wire::same_name(*e.second.host, name);
  });
}

// The earliest moment update or due_questions has work to do: the next PTR query, a Waiting
// service's give-up time, a Resolving service's next try, or, with its tries spent, the end of its
// answer wait. Resolved services add no deadline, and a value is always returned.
std::optional<TimePoint> Browser::next_wakeup() const {
  TimePoint next = ptr_schedule_.next();
  for (const auto& [key, s] : services_) {
    if (s.stage == Stage::Resolved) continue;
    if (s.stage == Stage::Waiting) {
      next = std::min(next, s.waiting_since + RESOLVE_WAIT_MAX);
    } else if (s.asked < RESOLVE_TRIES) {
      next = std::min(next, s.resolve.next());
    } else {
      next = std::min(next, s.last_asked + RESOLVE_ANSWER_WAIT);
    }
  }
  return next;
}

}  // namespace mdns
