// Browser of one service type; see browser.hpp.
#include "mdns/browser.hpp"

#include <algorithm>
#include <set>

namespace mdns {

QuerySchedule::QuerySchedule(TimePoint now, std::minstd_rand& rng) {
  std::uniform_int_distribution<int> d(static_cast<int>(timing::QUERY_FIRST_DELAY_MIN.count()),
                                       static_cast<int>(timing::QUERY_FIRST_DELAY_MAX.count()));
  next_ = now + milliseconds(d(rng));
}

void QuerySchedule::sent(TimePoint now) {
  next_ = now + interval_;
  interval_ = std::min<Duration>(interval_ * 2, timing::QUERY_MAX_INTERVAL);
}

Browser::Browser(wire::Name type, TimePoint now, std::minstd_rand& rng)
    : type_(std::move(type)), ptr_schedule_(now, rng) {}

std::vector<BrowseEvent> Browser::update(Cache& cache, TimePoint now, std::minstd_rand& rng) {
  std::vector<BrowseEvent> events;
  const std::string type_text = wire::name_to_text(type_);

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
  std::size_t resolving = resolving_count();
  for (const auto& [key, name] : present) {
    if (services_.count(key)) continue;
    Service s;
    s.name = name;
    s.queued = next_queue_++;
    if (resolving < MAX_RESOLVING) {
      s.resolve = QuerySchedule(now, rng);
      s.scheduled = true;
      s.active = true;
      ++resolving;
    }
    services_.emplace(key, std::move(s));
    events.push_back(ServiceFound{type_text, wire::name_to_text(name)});
  }

  for (auto it = services_.begin(); it != services_.end();) {
    Service& s = it->second;
    auto srvs = cache.find(s.name, wire::TYPE_SRV);
    if (srvs.empty()) {
      if (s.had_srv) {
        events.push_back(ServiceRemoved{type_text, wire::name_to_text(s.name)});
        wire::Record ptr;
        ptr.name = type_;
        ptr.type = wire::TYPE_PTR;
        ptr.data = wire::Ptr{s.name};
        cache.erase(ptr);
        it = services_.erase(it);
        continue;
      }
      s.resolved = false;
      ++it;
      continue;
    }
    // With several SRV records (two hosts claiming one name) the freshest wins.
    const CacheEntry* srv_entry = *std::max_element(
        srvs.begin(), srvs.end(), [](auto* a, auto* b) { return a->received < b->received; });
    const auto& srv = std::get<wire::Srv>(srv_entry->record.data);
    s.had_srv = true;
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
    std::sort(r.addresses.begin(), r.addresses.end());
    r.addresses.erase(std::unique(r.addresses.begin(), r.addresses.end()), r.addresses.end());
    auto txts = cache.find(s.name, wire::TYPE_TXT);
    if (!txts.empty()) {
      const CacheEntry* t = *std::max_element(
          txts.begin(), txts.end(), [](auto* a, auto* b) { return a->received < b->received; });
      r.txt = wire::txt_pairs(std::get<wire::Txt>(t->record.data));
    }
    s.resolved = !r.addresses.empty();
    if (s.resolved) {
      bool changed = !s.reported || s.reported->host != r.host || s.reported->port != r.port ||
                     s.reported->addresses != r.addresses || s.reported->txt != r.txt;
      if (changed) {
        s.reported = r;
        events.push_back(ServiceResolved{std::move(r)});
      }
    }
    ++it;
  }
  admit(now, rng);
  return events;
}

std::size_t Browser::resolving_count() const {
  return static_cast<std::size_t>(std::count_if(services_.begin(), services_.end(), [](const auto& e) {
    return e.second.active && !e.second.resolved;
  }));
}

void Browser::admit(TimePoint now, std::minstd_rand& rng) {
  std::size_t resolving = 0;
  std::vector<Service*> waiting;
  for (auto& [key, s] : services_) {
    if (s.resolved) {
      s.active = false;
      s.asked = 0;
    } else if (s.active) {
      ++resolving;
    } else {
      waiting.push_back(&s);
    }
  }
  if (waiting.empty()) return;
  for (auto& [key, s] : services_) {
    if (s.active && !s.resolved && s.asked >= RESOLVE_TURN) {
      s.active = false;
      s.asked = 0;
      s.queued = next_queue_++;
      waiting.push_back(&s);
      --resolving;
    }
  }
  std::size_t places = MAX_RESOLVING - std::min(resolving, MAX_RESOLVING);
  places = std::min(places, waiting.size());
  std::partial_sort(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(places),
                    waiting.end(), [](auto* a, auto* b) { return a->queued < b->queued; });
  for (std::size_t i = 0; i < places; ++i) {
    Service& s = *waiting[i];
    s.active = true;
    if (!s.scheduled) {
      s.resolve = QuerySchedule(now, rng);
      s.scheduled = true;
    }
  }
}

std::vector<wire::Question> Browser::due_questions(TimePoint now) {
  std::vector<wire::Question> qs;
  if (ptr_schedule_.due(now)) {
    qs.push_back({type_, wire::TYPE_PTR, wire::CLASS_IN, false});
    ptr_schedule_.sent(now);
  }
  for (auto& [key, s] : services_) {
    if (s.resolved || !s.active || !s.resolve.due(now)) continue;
    if (!s.had_srv) {
      qs.push_back({s.name, wire::TYPE_SRV, wire::CLASS_IN, false});
      qs.push_back({s.name, wire::TYPE_TXT, wire::CLASS_IN, false});
    } else if (s.host) {
      qs.push_back({*s.host, wire::TYPE_A, wire::CLASS_IN, false});
      qs.push_back({*s.host, wire::TYPE_AAAA, wire::CLASS_IN, false});
    }
    s.resolve.sent(now);
    ++s.asked;
  }
  return qs;
}

bool Browser::wants(const wire::Name& name, std::uint16_t type) const {
  if (type == wire::TYPE_PTR) return wire::same_name(name, type_);
  auto it = services_.find(wire::name_key(name));
  if (it != services_.end()) return type == wire::TYPE_SRV || type == wire::TYPE_TXT;
  if (type != wire::TYPE_A && type != wire::TYPE_AAAA) return false;
  return std::any_of(services_.begin(), services_.end(), [&](const auto& e) {
    return e.second.host && wire::same_name(*e.second.host, name);
  });
}

std::optional<TimePoint> Browser::next_wakeup() const {
  TimePoint next = ptr_schedule_.next();
  for (const auto& [key, s] : services_) {
    if (!s.resolved && s.active) next = std::min(next, s.resolve.next());
  }
  return next;
}

}  // namespace mdns
