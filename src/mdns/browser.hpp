// The browsing side of one service type (RFC 6762 §5, RFC 6763 §4-§6): continuous querying with
// doubling gaps, resolution through SRV and the host's addresses, and the events that follow from
// comparing the cache with what was last reported. Time is passed in; nothing is sent here.
#pragma once

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "mdns/cache.hpp"
#include "mdns/clock.hpp"
#include "mdns/mdns.hpp"
#include "mdns/wire.hpp"

namespace mdns {

// Gaps 1 s, 2 s, 4 s, ... up to an hour after a first query at 20-120 ms (§5.2).
class QuerySchedule {
 public:
  QuerySchedule() = default;
  QuerySchedule(TimePoint now, std::minstd_rand& rng);
  bool due(TimePoint now) const { return next_ <= now; }
  // Records that a query went out at `now` and moves on to the next gap.
  void sent(TimePoint now);
  TimePoint next() const { return next_; }
  Duration interval() const { return interval_; }

 private:
  TimePoint next_{};
  Duration interval_ = timing::QUERY_FIRST_INTERVAL;
};

class Browser {
 public:
  // Services resolved at the same time; the rest wait their turn, so that a flood of PTR records
  // cannot turn into a flood of SRV/TXT queries.
  static constexpr std::size_t MAX_RESOLVING = 32;
  // Queries a service may send before it yields its place to one that waits.
  static constexpr int RESOLVE_TURN = 4;

  Browser(wire::Name type, TimePoint now, std::minstd_rand& rng);

  // Compares the cache with the services reported so far and returns the events of the change.
  // A service whose SRV record has gone (expired unrefreshed, or said goodbye) is removed, and its
  // PTR record with it, so that a later announcement finds it again.
  std::vector<BrowseEvent> update(Cache& cache, TimePoint now, std::minstd_rand& rng);
  // Questions due by `now`: the type's PTR, and SRV/TXT or addresses for services still unresolved.
  std::vector<wire::Question> due_questions(TimePoint now);
  // Whether a refresh of this record set serves this search.
  bool wants(const wire::Name& name, std::uint16_t type) const;
  std::optional<TimePoint> next_wakeup() const;
  // Starts the query gaps over (a new link has come up, §8.3).
  void restart_queries(TimePoint now, std::minstd_rand& rng) { ptr_schedule_ = QuerySchedule(now, rng); }
  const wire::Name& type() const { return type_; }
  std::string type_text() const { return wire::name_to_text(type_); }
  // Services now holding a place among the MAX_RESOLVING.
  std::size_t resolving_count() const;

 private:
  struct Service {
    wire::Name name;
    bool had_srv = false;
    std::optional<wire::Name> host;
    std::optional<ResolvedService> reported;
    bool resolved = false;
    QuerySchedule resolve;
    bool scheduled = false;    // `resolve` has been started
    bool active = false;       // holds a place among the MAX_RESOLVING
    int asked = 0;             // queries sent in the current turn
    std::uint64_t queued = 0;  // the order of waiting
  };

  // Hands free places to the services that have waited longest.
  void admit(TimePoint now, std::minstd_rand& rng);

  wire::Name type_;
  QuerySchedule ptr_schedule_;
  std::map<std::string, Service> services_;  // by name_key
  std::uint64_t next_queue_ = 0;
};

}  // namespace mdns
