// The record cache of the browser side (RFC 6762 §10): records with their TTLs, goodbye and
// cache-flush handling, expiry and the refresh points, all driven by a `now` passed in.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "mdns/clock.hpp"
#include "mdns/wire.hpp"

namespace mdns {

struct CacheEntry;
// Entries by expiry, so that expiry and eviction need not scan the cache.
using ExpiryIndex = std::multimap<TimePoint, CacheEntry*>;

struct CacheEntry {
  wire::Record record;
  std::string key;      // wire::record_key(record), computed once
  std::string set_key;  // the name/type set the entry lives in
  ExpiryIndex::iterator by_expiry{};
  bool indexed = false;
  TimePoint received;
  TimePoint expires;
  std::array<TimePoint, 4> refresh_at{};
  std::size_t next_refresh = 0;  // index into refresh_at; 4 when all are used
};

// A question that a refresh point asks for.
struct RefreshQuestion {
  wire::Name name;
  std::uint16_t type = 0;
};

class Cache {
 public:
  // Beyond this many records the ones closest to expiry make room (a flood must not grow memory).
  static constexpr std::size_t MAX_ENTRIES = 8192;

  explicit Cache(std::uint32_t seed = 1) : rng_(seed) {}

  // Adds or refreshes a record as received at `now`. TTL 0 schedules removal after one second;
  // the cache-flush bit marks the other records of the same name and type that are older than a
  // second for removal after one second.
  void insert(const wire::Record& record, TimePoint now);
  // Removes what has expired by `now` and returns it.
  std::vector<wire::Record> expire(TimePoint now);
  // Removes one record at once.
  void erase(const wire::Record& record);
  // The live records of a name and type (TYPE_ANY for every type).
  std::vector<const CacheEntry*> find(const wire::Name& name, std::uint16_t type) const;
  // Refresh points that have passed; each point is used once.
  std::vector<RefreshQuestion> due_refreshes(TimePoint now);
  // The earliest expiry or refresh point still ahead.
  std::optional<TimePoint> next_event() const;
  std::size_t size() const { return by_expiry_.size(); }
  // Name/type sets held; never more than size().
  std::size_t set_count() const { return sets_.size(); }

  // Seconds of life left, rounded down.
  static std::uint32_t remaining_ttl(const CacheEntry& e, TimePoint now);

 private:
  // The records of one name and type, by record key (map nodes keep entry addresses stable).
  using Set = std::map<std::string, CacheEntry>;

  void schedule_refresh(CacheEntry& e);
  void set_expiry(CacheEntry& e, TimePoint at);
  void remove(std::map<std::string, Set>::iterator set, Set::iterator entry);
  void evict_one();
  static std::string set_key(const wire::Name& name, std::uint16_t type);

  std::map<std::string, Set> sets_;
  ExpiryIndex by_expiry_;
  std::minstd_rand rng_;
};

}  // namespace mdns
