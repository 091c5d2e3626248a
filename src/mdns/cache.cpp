// Record cache with injected time; see cache.hpp.
#include "mdns/cache.hpp"

#include <algorithm>

namespace mdns {

std::string Cache::set_key(const wire::Name& name, std::uint16_t type) {
  return wire::name_key(name) + "/" + std::to_string(type);
}

std::uint32_t Cache::remaining_ttl(const CacheEntry& e, TimePoint now) {
  if (e.expires <= now) return 0;
  return static_cast<std::uint32_t>(std::chrono::duration_cast<seconds>(e.expires - now).count());
}

void Cache::schedule_refresh(CacheEntry& e) {
  using namespace std::chrono;
  std::uniform_real_distribution<double> jitter(0.0, timing::REFRESH_JITTER);
  double ttl_s = e.record.ttl;
  for (std::size_t i = 0; i < e.refresh_at.size(); ++i) {
    double f = std::min(timing::REFRESH_POINTS[i] + jitter(rng_), timing::REFRESH_LAST);
    e.refresh_at[i] = e.received + duration_cast<Duration>(duration<double>(ttl_s * f));
  }
  e.next_refresh = 0;
}

void Cache::insert(const wire::Record& record, TimePoint now) {
  auto& set = sets_[set_key(record.name, record.type)];
  std::string key = wire::record_key(record);
  if (record.cache_flush && record.ttl > 0) {
    for (auto& e : set) {
      if (e.received + timing::CACHE_FLUSH_DELAY < now && wire::record_key(e.record) != key) {
        e.expires = std::min(e.expires, now + timing::CACHE_FLUSH_DELAY);
        e.next_refresh = e.refresh_at.size();
      }
    }
  }
  auto it = std::find_if(set.begin(), set.end(),
                         [&](const CacheEntry& e) { return wire::record_key(e.record) == key; });
  if (record.ttl == 0) {
    if (it != set.end()) {
      it->expires = std::min(it->expires, now + timing::GOODBYE_DELAY);
      it->next_refresh = it->refresh_at.size();
    }
    return;
  }
  if (it == set.end()) {
    if (count_ >= MAX_ENTRIES) {
      evict_one();
      // Eviction may have removed this very set.
      return insert(record, now);
    }
    set.push_back(CacheEntry{});
    it = set.end() - 1;
    ++count_;
  }
  it->record = record;
  it->received = now;
  it->expires = now + seconds(record.ttl);
  schedule_refresh(*it);
}

void Cache::evict_one() {
  auto victim_set = sets_.end();
  std::size_t victim = 0;
  for (auto s = sets_.begin(); s != sets_.end(); ++s) {
    for (std::size_t i = 0; i < s->second.size(); ++i) {
      if (victim_set == sets_.end() || s->second[i].expires < victim_set->second[victim].expires) {
        victim_set = s;
        victim = i;
      }
    }
  }
  if (victim_set == sets_.end()) return;
  victim_set->second.erase(victim_set->second.begin() + static_cast<std::ptrdiff_t>(victim));
  --count_;
  if (victim_set->second.empty()) sets_.erase(victim_set);
}

std::vector<wire::Record> Cache::expire(TimePoint now) {
  std::vector<wire::Record> gone;
  for (auto s = sets_.begin(); s != sets_.end();) {
    auto& set = s->second;
    for (auto e = set.begin(); e != set.end();) {
      if (e->expires <= now) {
        gone.push_back(std::move(e->record));
        e = set.erase(e);
        --count_;
      } else {
        ++e;
      }
    }
    s = set.empty() ? sets_.erase(s) : std::next(s);
  }
  return gone;
}

void Cache::erase(const wire::Record& record) {
  auto s = sets_.find(set_key(record.name, record.type));
  if (s == sets_.end()) return;
  std::string key = wire::record_key(record);
  auto removed = std::erase_if(s->second, [&](const CacheEntry& e) {
    return wire::record_key(e.record) == key;
  });
  count_ -= removed;
  if (s->second.empty()) sets_.erase(s);
}

std::vector<const CacheEntry*> Cache::find(const wire::Name& name, std::uint16_t type) const {
  std::vector<const CacheEntry*> found;
  if (type == wire::TYPE_ANY) {
    std::string prefix = wire::name_key(name) + "/";
    for (auto s = sets_.lower_bound(prefix); s != sets_.end() && s->first.starts_with(prefix); ++s) {
      for (const auto& e : s->second) found.push_back(&e);
    }
    return found;
  }
  auto s = sets_.find(set_key(name, type));
  if (s == sets_.end()) return found;
  for (const auto& e : s->second) found.push_back(&e);
  return found;
}

std::vector<RefreshQuestion> Cache::due_refreshes(TimePoint now) {
  std::vector<RefreshQuestion> due;
  for (auto& [key, set] : sets_) {
    for (auto& e : set) {
      bool passed = false;
      while (e.next_refresh < e.refresh_at.size() && e.refresh_at[e.next_refresh] <= now) {
        ++e.next_refresh;
        passed = true;
      }
      if (passed && e.expires > now) due.push_back({e.record.name, e.record.type});
    }
  }
  return due;
}

std::optional<TimePoint> Cache::next_event() const {
  std::optional<TimePoint> next;
  auto consider = [&](TimePoint t) {
    if (!next || t < *next) next = t;
  };
  for (const auto& [key, set] : sets_) {
    for (const auto& e : set) {
      consider(e.expires);
      if (e.next_refresh < e.refresh_at.size()) consider(e.refresh_at[e.next_refresh]);
    }
  }
  return next;
}

}  // namespace mdns
