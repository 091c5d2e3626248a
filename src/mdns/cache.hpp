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

// What the searches make of a record. A full cache evicts from the lowest use up, within one use
// the record received longest ago first, and never a Resolved one.
enum class RecordUse : std::uint8_t {
  None,       // no search needs it: unsolicited, or of a service that waits unasked or was given up
  Resolving,  // of a service the browser is asking about: the answers to our own questions
  Resolved,   // of a service reported resolved: kept until it expires or says goodbye
};

// Entries by expiry, so that expiry need not scan the cache; by use and the order of receipt
// (unique), so that eviction need not either.
using ExpiryIndex = std::multimap<TimePoint, CacheEntry*>;
using EvictionIndex = std::map<std::pair<RecordUse, std::uint64_t>, CacheEntry*>;

struct CacheEntry {
  wire::Record record;
  std::string key;      // wire::record_key(record), computed once
  std::string set_key;  // the name/type set the entry lives in
  ExpiryIndex::iterator by_expiry{};
  EvictionIndex::iterator by_use{};
  bool indexed = false;
  TimePoint received;
  TimePoint expires;
  std::array<TimePoint, 4> refresh_at{};
  std::size_t next_refresh = 0;  // index into refresh_at; 4 when all are used
  RecordUse use = RecordUse::None;
  RecordUse marked = RecordUse::None;  // the highest use marked in the round `mark_round`
  std::uint64_t mark_round = 0;
};

// A question that a refresh point asks for.
struct RefreshQuestion {
  wire::Name name;
  std::uint16_t type = 0;
};

class Cache {
 public:
  using Use = RecordUse;

  // Beyond this many records a new one takes the place of the least used (a flood must not grow
  // memory, nor push out the records of the services a search has resolved). When the records of
  // resolved services alone fill the cache, a new record is not stored: the services resolved
  // first stay resolved until their records expire, and a newcomer is found once there is room
  // again (at its next announcement or answer).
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
  // The entry held for exactly this record, if any.
  const CacheEntry* entry(const wire::Record& record) const;

  // A marking round: between begin and end the searches mark the records they use; at the end
  // every record takes the highest use marked for it in the round, None when none was.
  void begin_marking() { ++round_; }
  void mark(const CacheEntry* entry, Use use);
  void end_marking();
  // Records held with this use.
  std::size_t count(Use use) const;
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
  // Evicts the least used record unless all are Resolved; whether there is room now.
  bool make_room();
  void set_use(CacheEntry& e, Use use);
  void received_again(CacheEntry& e);
  static std::string set_key(const wire::Name& name, std::uint16_t type);

  std::map<std::string, Set> sets_;
  ExpiryIndex by_expiry_;
  EvictionIndex by_use_;
  std::uint64_t receipts_ = 0;
  std::uint64_t round_ = 0;
  std::minstd_rand rng_;
};

}  // namespace mdns
