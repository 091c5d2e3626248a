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

void Cache::set_expiry(CacheEntry& e, TimePoint at) {
  if (e.indexed) {
    if (e.expires == at) return;
    by_expiry_.erase(e.by_expiry);
  }
  e.expires = at;
  e.by_expiry = by_expiry_.emplace(at, &e);
  e.indexed = true;
}

void Cache::remove(std::map<std::string, Set>::iterator set, Set::iterator entry) {
  by_expiry_.erase(entry->second.by_expiry);
  set->second.erase(entry);
  if (set->second.empty()) sets_.erase(set);
}

void Cache::insert(const wire::Record& record, TimePoint now) {
  std::string skey = set_key(record.name, record.type);
  std::string key = wire::record_key(record);
  auto s = sets_.find(skey);
  if (s != sets_.end() && record.cache_flush && record.ttl > 0) {
    for (auto& [k, e] : s->second) {
      if (e.received + timing::CACHE_FLUSH_DELAY < now && k != key) {
        set_expiry(e, std::min(e.expires, now + timing::CACHE_FLUSH_DELAY));
        e.next_refresh = e.refresh_at.size();
      }
    }
  }
  CacheEntry* entry = nullptr;
  if (s != sets_.end()) {
    if (auto it = s->second.find(key); it != s->second.end()) entry = &it->second;
  }
  // A goodbye for a record we do not hold changes nothing and must leave nothing behind.
  if (record.ttl == 0) {
    if (entry) {
      set_expiry(*entry, std::min(entry->expires, now + timing::GOODBYE_DELAY));
      entry->next_refresh = entry->refresh_at.size();
    }
    return;
  }
  if (!entry) {
    if (by_expiry_.size() >= MAX_ENTRIES) evict_one();  // may remove the set found above
    auto& set = sets_[skey];
    entry = &set.emplace(key, CacheEntry{}).first->second;
    entry->key = std::move(key);
    entry->set_key = std::move(skey);
  }
  entry->record = record;
  entry->received = now;
  set_expiry(*entry, now + seconds(record.ttl));
  schedule_refresh(*entry);
}

void Cache::evict_one() {
  if (by_expiry_.empty()) return;
  CacheEntry* victim = by_expiry_.begin()->second;
  auto s = sets_.find(victim->set_key);
  remove(s, s->second.find(victim->key));
}

std::vector<wire::Record> Cache::expire(TimePoint now) {
  std::vector<wire::Record> gone;
  while (!by_expiry_.empty() && by_expiry_.begin()->first <= now) {
    CacheEntry* e = by_expiry_.begin()->second;
    gone.push_back(std::move(e->record));
    auto s = sets_.find(e->set_key);
    remove(s, s->second.find(e->key));
  }
  return gone;
}

void Cache::erase(const wire::Record& record) {
  auto s = sets_.find(set_key(record.name, record.type));
  if (s == sets_.end()) return;
  auto e = s->second.find(wire::record_key(record));
  if (e != s->second.end()) remove(s, e);
}

std::vector<const CacheEntry*> Cache::find(const wire::Name& name, std::uint16_t type) const {
  std::vector<const CacheEntry*> found;
  if (type == wire::TYPE_ANY) {
    std::string prefix = wire::name_key(name) + "/";
    for (auto s = sets_.lower_bound(prefix); s != sets_.end() && s->first.starts_with(prefix); ++s) {
      for (const auto& [k, e] : s->second) found.push_back(&e);
    }
    return found;
  }
  auto s = sets_.find(set_key(name, type));
  if (s == sets_.end()) return found;
  for (const auto& [k, e] : s->second) found.push_back(&e);
  return found;
}

std::vector<RefreshQuestion> Cache::due_refreshes(TimePoint now) {
  std::vector<RefreshQuestion> due;
  for (auto& [skey, set] : sets_) {
    for (auto& [key, e] : set) {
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
  if (!by_expiry_.empty()) consider(by_expiry_.begin()->first);
  for (const auto& [skey, set] : sets_) {
    for (const auto& [key, e] : set) {
      if (e.next_refresh < e.refresh_at.size()) consider(e.refresh_at[e.next_refresh]);
    }
  }
  return next;
}

}  // namespace mdns
