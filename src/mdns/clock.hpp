// Time as the engine sees it: a monotonic clock whose `now` is always passed in, and the named
// timing constants of RFC 6762 beside the section they come from.
#pragma once

#include <chrono>
#include <cstdint>

namespace mdns {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace timing {
// §8.1: wait 0-250 ms, then three probes 250 ms apart.
inline constexpr milliseconds PROBE_JITTER_MAX{250};
inline constexpr milliseconds PROBE_INTERVAL{250};
inline constexpr int PROBE_COUNT = 3;
// §8.3: at least two announcements one second apart, the gap doubling; we send three.
inline constexpr seconds ANNOUNCE_FIRST_INTERVAL{1};
inline constexpr int ANNOUNCE_COUNT = 3;
// §5.2: the first query of a search after 20-120 ms, then gaps doubling up to one hour.
inline constexpr milliseconds QUERY_FIRST_DELAY_MIN{20};
inline constexpr milliseconds QUERY_FIRST_DELAY_MAX{120};
inline constexpr seconds QUERY_FIRST_INTERVAL{1};
inline constexpr seconds QUERY_MAX_INTERVAL{3600};
// §5.2: refresh queries at 80, 85, 90 and 95 % of a record's TTL plus up to 2 % of random
// variation, kept within 95 %.
inline constexpr double REFRESH_POINTS[] = {0.80, 0.85, 0.90, 0.95};
inline constexpr double REFRESH_JITTER = 0.02;
inline constexpr double REFRESH_LAST = 0.95;
// §6: shared answers are delayed 20-120 ms; a record is multicast at most once a second per link.
inline constexpr milliseconds RESPONSE_DELAY_MIN{20};
inline constexpr milliseconds RESPONSE_DELAY_MAX{120};
inline constexpr seconds MULTICAST_RATE_LIMIT{1};
// §10.1: a goodbye (TTL 0) removes the record one second later; §10.2: a cache-flush record
// leaves the other records of its set, received over a second ago, one second later.
inline constexpr seconds GOODBYE_DELAY{1};
inline constexpr seconds CACHE_FLUSH_DELAY{1};
// §10: host-name records live 120 s, all others 4500 s; legacy unicast answers at most 10 s (§6.7).
inline constexpr std::uint32_t TTL_HOST_RECORDS = 120;
inline constexpr std::uint32_t TTL_OTHER_RECORDS = 4500;
inline constexpr std::uint32_t TTL_LEGACY_MAX = 10;
// The shortest lifetime a service may be given: its refresh queries come at 80 % of it, and a
// record is multicast at most once a second (§6), so a 1 s record could never be refreshed.
inline constexpr std::uint32_t TTL_MIN = 2;
// Our own datagrams come back through IP_MULTICAST_LOOP; they are recognised this long.
inline constexpr seconds OWN_PACKET_MEMORY{2};
}  // namespace timing

}  // namespace mdns
