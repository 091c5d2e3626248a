// Record cache with injected time; see cache.hpp.
#include "mdns/cache.hpp"

#include <algorithm>

namespace mdns {

// Joins the name key and the numeric type with "/". All types of one name therefore share the
// prefix name_key + "/" and sit next to each other in the ordered sets_ map, which find relies on
// for TYPE_ANY.
std::string Cache::set_key(const wire::Name& name, std::uint16_t type) {
  return wire::name_key(name) + "/" + std::to_string(type);
}

// The duration_cast truncates, so 4.9 s left gives 4. An expiry at or before now gives 0 instead
// of a wrapped unsigned value.
std::uint32_t Cache::remaining_ttl(const CacheEntry& e, TimePoint now) {
  if (e.expires <= now) return 0;
  return static_cast<std::uint32_t>(std::chrono::duration_cast<seconds>(e.expires - now).count());
}

// Each point is its base fraction plus up to 2 % jitter, capped at 95 %. For a 4500 s TTL the
// first point falls 3600–3690 s after receipt and the last exactly at 4275 s.
void Cache::schedule_refresh(CacheEntry& e) {
  using namespace std::chrono;
  std::uniform_real_distribution<double> jitter(0.0, timing::REFRESH_JITTER);
  double ttl_s = e.record.ttl;
  for (std::size_t i = 0; i < e.refresh_at.size(); ++i) {
    double f = std::min(timing::REFRESH_POINTS[i] + jitter(rng_), timing::REFRESH_LAST);
    e.refresh_at[i] = e.received + duration_cast<Duration>(duration<double>(ttl_s * f));
  }
  // Every receipt arms all four points again.
  e.next_refresh = 0;
}

void Cache::set_expiry(CacheEntry& e, TimePoint at) {
  // The stored iterator is only valid once indexed. An unchanged time keeps its node; otherwise
  // the old node goes before the new one, so each entry has exactly one node in by_expiry_.
  if (e.indexed) {
    if (e.expires == at) return;
    by_expiry_.erase(e.by_expiry);
  }
  e.expires = at;
  e.by_expiry = by_expiry_.emplace(at, &e);
  e.indexed = true;
}

// Both index nodes point at the entry, so they are erased before it. An emptied set is erased too,
// which keeps set_count() within size().
void Cache::remove(std::map<std::string, Set>::iterator set, Set::iterator entry) {
  by_expiry_.erase(entry->second.by_expiry);
  by_use_.erase(entry->second.by_use);
  set->second.erase(entry);
  if (set->second.empty()) sets_.erase(set);
}

void Cache::set_use(CacheEntry& e, Use use) {
  if (e.use == use) return;
  // The receipt number is kept, so the entry keeps its age order within its new use.
  auto order = e.by_use->first.second;
  by_use_.erase(e.by_use);
  e.use = use;
  e.by_use = by_use_.emplace(std::pair{use, order}, &e).first;
}

void Cache::received_again(CacheEntry& e) {
  by_use_.erase(e.by_use);
  // A fresh receipt number moves the entry to the newest end of its use, so eviction takes the
  // records heard longest ago first.
  e.by_use = by_use_.emplace(std::pair{e.use, ++receipts_}, &e).first;
}

void Cache::insert(const wire::Record& record, TimePoint now) {
  std::string skey = set_key(record.name, record.type);
  std::string key = wire::record_key(record);
  CacheEntry* entry = nullptr;
  if (auto s = sets_.find(skey); s != sets_.end()) {
    if (auto it = s->second.find(key); it != s->second.end()) entry = &it->second;
  }
  // A goodbye for a record we do not hold changes nothing and must leave nothing behind.
  if (record.ttl == 0) {
    if (entry) {
      // A goodbye can only bring expiry forward, never push it later.
      set_expiry(*entry, std::min(entry->expires, now + timing::GOODBYE_DELAY));
      // Setting next_refresh to the end disarms the remaining refresh points, so no question is
      // asked for a departing record.
      entry->next_refresh = entry->refresh_at.size();
    }
    return;
  }
  // Before the cache-flush bit below: a record that finds no room must not take its set's older
  // records away with it.
  if (!entry && by_expiry_.size() >= MAX_ENTRIES && !make_room()) return;
  auto s = sets_.find(skey);  // after make_room, which may have removed it
  if (s != sets_.end() && record.cache_flush) {
    for (auto& [k, e] : s->second) {
      // Records of the set received within the last second count as the same announcement and
      // stay. The record itself is skipped by its key.
      if (e.received + timing::CACHE_FLUSH_DELAY < now && k != key) {
        set_expiry(e, std::min(e.expires, now + timing::CACHE_FLUSH_DELAY));
        e.next_refresh = e.refresh_at.size();
      }
    }
  }
  if (!entry) {
    // sets_[skey] creates a set only here, once a record is really stored.
    auto& set = s != sets_.end() ? s->second : sets_[skey];
    entry = &set.emplace(key, CacheEntry{}).first->second;
    entry->key = std::move(key);
    entry->set_key = std::move(skey);
    // A new entry starts at None with the newest receipt number; only marking raises its use.
    entry->by_use = by_use_.emplace(std::pair{Use::None, ++receipts_}, entry).first;
  } else {
    received_again(*entry);
  }
  entry->record = record;
  entry->received = now;
  // Expiry and refresh points follow this receipt's TTL, replacing those of the earlier copy.
  set_expiry(*entry, now + seconds(record.ttl));
  schedule_refresh(*entry);
}

bool Cache::make_room() {
  if (by_use_.empty()) return true;
  // by_use_ is ordered lowest use first, oldest receipt first. If even its first entry is
  // Resolved, every entry is, and nothing is evicted.
  CacheEntry* victim = by_use_.begin()->second;
  if (victim->use == Use::Resolved) return false;
  auto s = sets_.find(victim->set_key);
  remove(s, s->second.find(victim->key));
  return true;
}

void Cache::mark(const CacheEntry* entry, Use use) {
  // The entries are this cache's own; the searches see them const so that only marks change.
  auto& e = const_cast<CacheEntry&>(*entry);
  // The first mark of a round replaces the last round's value; later marks keep the highest. A use
  // is raised at once but lowered only in end_marking.
  if (e.mark_round != round_) {
    e.mark_round = round_;
    e.marked = use;
  } else {
    e.marked = std::max(e.marked, use);
  }
  if (e.marked > e.use) set_use(e, e.marked);
}

void Cache::end_marking() {
  // Only records that had a use can lose it: those past the None part of the index.
  std::vector<std::pair<CacheEntry*, Use>> changes;
  // Starting at {Resolving, 0} skips every None entry, since those cannot lose a use.
  for (auto it = by_use_.lower_bound({Use::Resolving, 0}); it != by_use_.end(); ++it) {
    CacheEntry& e = *it->second;
    Use now = e.mark_round == round_ ? e.marked : Use::None;
    if (now != e.use) changes.emplace_back(&e, now);
  }
  // The changes are applied after the walk because set_use erases and reinserts nodes in the index
  // being walked.
  for (auto& [e, use] : changes) set_use(*e, use);
}

std::size_t Cache::count(Use use) const {
  std::size_t n = 0;
  for (auto it = by_use_.lower_bound({use, 0}); it != by_use_.end() && it->first.first == use; ++it) {
    ++n;
  }
  return n;
}

std::vector<wire::Record> Cache::expire(TimePoint now) {
  std::vector<wire::Record> gone;
  // An expiry exactly at now counts as passed. The record is moved out before remove destroys its
  // entry.
  while (!by_expiry_.empty() && by_expiry_.begin()->first <= now) {
    CacheEntry* e = by_expiry_.begin()->second;
    gone.push_back(std::move(e->record));
    auto s = sets_.find(e->set_key);
    remove(s, s->second.find(e->key));
  }
  return gone;
}

const CacheEntry* Cache::entry(const wire::Record& record) const {
  auto s = sets_.find(set_key(record.name, record.type));
  if (s == sets_.end()) return nullptr;
  auto e = s->second.find(wire::record_key(record));
  return e == s->second.end() ? nullptr : &e->second;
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
    // Visits each set whose key starts with the name's prefix, so every type of the name is
    // included.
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
      // Several points passed during one wait are all consumed but give a single question. An
      // entry already past expiry asks nothing.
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
  // Refresh points are not indexed, so every entry is scanned for its next armed point.
  for (const auto& [skey, set] : sets_) {
    for (const auto& [key, e] : set) {
      if (e.next_refresh < e.refresh_at.size()) consider(e.refresh_at[e.next_refresh]);
    }
  }
  return next;
}

}  // namespace mdns
