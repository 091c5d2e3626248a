// The browsing side of one service type (RFC 6762 §5, RFC 6763 §4-§6): continuous querying with
// doubling gaps, resolution through SRV and the host's addresses, and the events that follow from
// comparing the cache with what was last reported. Time is passed in; nothing is sent here.
#pragma once

#include <algorithm>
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
  // Brings the next query forward to `at` if it was due later; the gaps after it stay as they were.
  void no_later_than(TimePoint at) { next_ = std::min(next_, at); }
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
  // A service that holds a place is asked this many times (and as many again for its host's
  // addresses once its SRV record is known), the gaps doubling from one second.
  static constexpr int RESOLVE_TRIES = 4;
  // How long the last of those queries may go unanswered before the service is given up.
  static constexpr Duration RESOLVE_ANSWER_WAIT = seconds(2);
  // How long a service may wait for a place before it is given up unasked. With the two above it
  // bounds what a burst of PTR records for services that never answer costs: about 20 s of
  // queries, however many there were.
  static constexpr Duration RESOLVE_WAIT_MAX = seconds(10);

  Browser(wire::Name type, TimePoint now, std::minstd_rand& rng);

  // Compares the cache with the services reported so far and returns the events of the change.
  // A service whose SRV record has gone (expired unrefreshed, or said goodbye) is removed, and its
  // PTR record with it, so that a later announcement finds it again. A service given up unresolved
  // is dropped the same way; it is reported removed only if it had been reported resolved (fakes by
  // the thousand must not crowd real events out of a receiver's bounded channel).
  std::vector<BrowseEvent> update(Cache& cache, TimePoint now, std::minstd_rand& rng);
  // Questions due by `now`: the type's PTR, and SRV/TXT or addresses for services still unresolved.
  std::vector<wire::Question> due_questions(TimePoint now);
  // Whether a refresh of this record set serves this search.
  bool wants(const wire::Name& name, std::uint16_t type) const;
  // Marks, inside the cache's marking round, the records of the services resolved or being
  // resolved, so that a flood of others cannot push them out.
  void mark_uses(Cache& cache) const;
  // Every service reported resolved and not reported removed since, as last reported.
  std::vector<ResolvedService> reported_services() const;
  std::optional<TimePoint> next_wakeup() const;
  // Starts the query gaps over (a new link has come up, §8.3).
  void restart_queries(TimePoint now, std::minstd_rand& rng) { ptr_schedule_ = QuerySchedule(now, rng); }
  const wire::Name& type() const { return type_; }
  std::string type_text() const { return wire::name_to_text(type_); }
  // Services now holding a place among the MAX_RESOLVING.
  std::size_t resolving_count() const;
  // Services known to the search: resolved, resolving or waiting.
  std::size_t service_count() const { return services_.size(); }

 private:
  enum class Stage {
    Waiting,    // for a place among the MAX_RESOLVING, unasked; also once its addresses have gone
    Resolving,  // holds a place: asked for SRV/TXT, or for the addresses once the SRV is known
    Resolved,   // SRV and at least one address in the cache; its place is free again
  };
  struct Service {
    wire::Name name;
    Stage stage = Stage::Waiting;
    std::optional<wire::Name> host;  // from the SRV record, once one has been seen
    std::optional<ResolvedService> reported;
    QuerySchedule resolve;         // while Resolving
    int asked = 0;                 // queries sent for the current step (SRV/TXT, or addresses)
    TimePoint last_asked{};
    TimePoint waiting_since{};     // while Waiting
    std::uint64_t queued = 0;      // the order of waiting
  };

  void wait_for_place(Service& s, TimePoint now);
  // Drops the services that have had their tries, or waited too long for one, and asks for the
  // type once more soon after.
  void give_up(Cache& cache, TimePoint now, std::vector<BrowseEvent>& events);
  // Hands free places to the services that have waited longest.
  void admit(TimePoint now, std::minstd_rand& rng);
  void forget_ptr(Cache& cache, const Service& s) const;
  wire::Record ptr_of(const Service& s) const;

  wire::Name type_;
  QuerySchedule ptr_schedule_;
  std::map<std::string, Service> services_;  // by name_key
  std::uint64_t next_queue_ = 0;
};

}  // namespace mdns
