// Cache, schedulers, responder plans and two engines wired together in memory, all with an
// injected `now`: TTL expiry, refresh points, goodbyes, query gaps, QU/legacy answers, known-answer
// suppression, cache-flush bits and TTLs.
#include <optional>
#include <set>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "mdns/delivery.hpp"
#include "mdns/engine.hpp"
#include "mdns_link_support.hpp"

namespace mdns {
namespace {

using namespace std::chrono_literals;
using testing::n;
using testing::T0;
using wire::Name;
using wire::Record;

Record a_record(std::string_view host, std::string_view ip, std::uint32_t ttl, bool flush = true) {
  return {n(host), wire::TYPE_A, wire::CLASS_IN, flush, ttl, wire::A{asio::ip::make_address_v4(ip)}};
}

TEST(MdnsCache, ExpiryGoodbyeAndCacheFlush) {
  Cache c;
  c.insert(a_record("h.local.", "10.0.0.1", 120), T0);
  EXPECT_EQ(c.find(n("H.LOCAL."), wire::TYPE_A).size(), 1u);  // names are case-insensitive
  EXPECT_TRUE(c.expire(T0 + 119s).empty());
  EXPECT_EQ(c.expire(T0 + 120s).size(), 1u);

  // A goodbye removes the record one second later, not at once.
  c.insert(a_record("h.local.", "10.0.0.1", 120), T0);
  c.insert(a_record("h.local.", "10.0.0.1", 0), T0 + 10s);
  EXPECT_TRUE(c.expire(T0 + 10s + 999ms).empty());
  EXPECT_EQ(c.expire(T0 + 11s).size(), 1u);

  // Cache flush: records older than a second go a second later; fresh siblings stay.
  c.insert(a_record("h.local.", "10.0.0.1", 120), T0);
  c.insert(a_record("h.local.", "10.0.0.2", 120), T0 + 5s);
  c.insert(a_record("h.local.", "10.0.0.3", 120), T0 + 5s + 500ms);
  c.expire(T0 + 6s + 100ms);
  auto left = c.find(n("h.local."), wire::TYPE_A);
  ASSERT_EQ(left.size(), 2u);
  for (auto* e : left) EXPECT_NE(std::get<wire::A>(e->record.data).address.to_string(), "10.0.0.1");
}

TEST(MdnsCache, RefreshPointsLieBetween80And95PercentOfTtl) {
  for (std::uint32_t seed = 1; seed < 50; ++seed) {
    Cache c(seed);
    c.insert(a_record("h.local.", "10.0.0.1", 100), T0);
    std::vector<Duration> hits;
    for (auto t = T0; t < T0 + 100s; t += 100ms) {
      if (!c.due_refreshes(t).empty()) hits.push_back(t - T0);
    }
    ASSERT_EQ(hits.size(), 4u) << seed;
    EXPECT_GE(hits.front(), 80s);
    EXPECT_LE(hits.back(), 95s + 100ms);
  }
}

TEST(MdnsCache, FloodIsCapped) {
  Cache c;
  for (std::uint32_t i = 0; i < Cache::MAX_ENTRIES + 100; ++i) {
    c.insert(a_record("h" + std::to_string(i) + ".local.", "10.0.0.1", 120), T0);
  }
  EXPECT_EQ(c.size(), Cache::MAX_ENTRIES);
}

TEST(MdnsCache, GoodbyesForUnknownRecordsLeaveNothingBehind) {
  Cache c;
  for (int i = 0; i < 20000; ++i) {
    c.insert(a_record("gone" + std::to_string(i) + ".local.", "10.0.0.1", 0), T0);
  }
  EXPECT_EQ(c.size(), 0u);
  EXPECT_EQ(c.set_count(), 0u);
  EXPECT_FALSE(c.next_event());
}

TEST(MdnsCache, InsertAtTheCapCostsOneKeyPerRecordAndEvictsTheOldestUnused) {
  Cache c;
  c.insert(a_record("soon.local.", "10.0.0.1", 5), T0);
  for (std::uint32_t i = 1; i < Cache::MAX_ENTRIES; ++i) {
    c.insert(a_record("h" + std::to_string(i) + ".local.", "10.0.0.1", 120, false), T0);
  }
  ASSERT_EQ(c.size(), Cache::MAX_ENTRIES);
  // One response of 500 PTRs for one name, at the cap: each record is keyed once, not once per
  // record already in its set.
  std::size_t before = wire::record_key_count();
  for (int i = 0; i < 500; ++i) {
    c.insert({n("_x._tcp.local."), wire::TYPE_PTR, wire::CLASS_IN, false, 4500,
              wire::Ptr{n("s" + std::to_string(i) + "._x._tcp.local.")}},
             T0 + 1s);
  }
  EXPECT_LE(wire::record_key_count() - before, 500u);
  EXPECT_EQ(c.size(), Cache::MAX_ENTRIES);
  EXPECT_EQ(c.find(n("_x._tcp.local."), wire::TYPE_PTR).size(), 500u);
  EXPECT_TRUE(c.find(n("soon.local."), wire::TYPE_A).empty());  // received first, went first
  // Cache-flush records of a large set: still one key per record.
  before = wire::record_key_count();
  for (int i = 0; i < 500; ++i) {
    c.insert(a_record("many.local.", "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), 120),
             T0 + 2s);
  }
  EXPECT_LE(wire::record_key_count() - before, 500u);
  EXPECT_EQ(c.size(), Cache::MAX_ENTRIES);
}

Record fake_ptr(const std::string& instance) {
  return {n("_x._tcp.local."), wire::TYPE_PTR, wire::CLASS_IN, false, 4500,
          wire::Ptr{n(instance + "._x._tcp.local.")}};
}

bool holds(const Cache& c, const Record& r) { return c.entry(r) != nullptr; }

// A flood of long-lived records must not push out the short-lived records of a service a search
// has resolved, nor those of one it is asking about while unused records remain; a record the
// searches stop marking is unused again.
TEST(MdnsCache, FullCacheEvictsUnusedRecordsFirstOldestFirst) {
  Cache c;
  const Record resolved = a_record("peer.local.", "10.0.0.1", 120);  // the nearest expiry of all
  const Record resolving = a_record("asked.local.", "10.0.0.2", 120);
  c.insert(resolved, T0);
  c.insert(resolving, T0);
  c.begin_marking();
  c.mark(c.entry(resolved), Cache::Use::Resolved);
  c.mark(c.entry(resolving), Cache::Use::Resolving);
  c.mark(c.entry(resolving), Cache::Use::None);  // the highest use of a round counts
  c.end_marking();
  ASSERT_EQ(c.count(Cache::Use::Resolved), 1u);
  ASSERT_EQ(c.count(Cache::Use::Resolving), 1u);
  for (std::size_t i = 2; i < Cache::MAX_ENTRIES; ++i) c.insert(fake_ptr("old" + std::to_string(i)), T0 + 1s);
  ASSERT_EQ(c.size(), Cache::MAX_ENTRIES);
  for (std::size_t i = 0; i < 2 * Cache::MAX_ENTRIES; ++i) {
    c.insert(fake_ptr("new" + std::to_string(i)), T0 + 2s);
  }
  EXPECT_EQ(c.size(), Cache::MAX_ENTRIES);
  ASSERT_TRUE(holds(c, resolved));
  ASSERT_TRUE(holds(c, resolving));
  EXPECT_FALSE(holds(c, fake_ptr("old2")));
  EXPECT_FALSE(holds(c, fake_ptr("new0")));  // the unused received longest ago went first
  EXPECT_TRUE(holds(c, fake_ptr("new" + std::to_string(2 * Cache::MAX_ENTRIES - 1))));
  // Received again, an unused record is as young as the newest.
  const Record kept = fake_ptr("new" + std::to_string(Cache::MAX_ENTRIES + 10));
  c.insert(kept, T0 + 3s);
  c.insert(fake_ptr("newer"), T0 + 3s);
  EXPECT_TRUE(holds(c, kept));

  // A round that marks only the resolved record leaves the other unused, the oldest unused now.
  c.begin_marking();
  c.mark(c.entry(resolved), Cache::Use::Resolved);
  c.end_marking();
  EXPECT_EQ(c.count(Cache::Use::Resolving), 0u);
  c.insert(fake_ptr("last"), T0 + 4s);
  EXPECT_FALSE(holds(c, resolving));
  EXPECT_TRUE(holds(c, resolved));
  // And expiry still takes a resolved record at its time.
  c.expire(T0 + 120s);
  EXPECT_FALSE(holds(c, resolved));
}

// Records of resolved services alone fill the cache: they stay until they expire, and a newcomer
// is not stored (a cache-flush one takes nothing of its set with it) until there is room again.
TEST(MdnsCache, WhenResolvedRecordsFillTheCacheNewRecordsWaitForRoom) {
  Cache c;
  auto host = [](std::size_t i) { return "h" + std::to_string(i) + ".local."; };
  for (std::size_t i = 0; i < Cache::MAX_ENTRIES; ++i) c.insert(a_record(host(i), "10.0.0.1", 120), T0);
  c.begin_marking();
  for (std::size_t i = 0; i < Cache::MAX_ENTRIES; ++i) {
    for (const auto* e : c.find(n(host(i)), wire::TYPE_A)) c.mark(e, Cache::Use::Resolved);
  }
  c.end_marking();
  ASSERT_EQ(c.count(Cache::Use::Resolved), Cache::MAX_ENTRIES);

  c.insert(fake_ptr("newcomer"), T0 + 5s);
  c.insert(a_record(host(0), "10.0.0.2", 120), T0 + 5s);  // cache-flush, a new address for h0
  EXPECT_EQ(c.size(), Cache::MAX_ENTRIES);
  EXPECT_FALSE(holds(c, fake_ptr("newcomer")));
  EXPECT_FALSE(holds(c, a_record(host(0), "10.0.0.2", 120)));
  EXPECT_TRUE(c.expire(T0 + 7s).empty());  // h0's record was not flushed by the one refused
  // A record already held is refreshed in place.
  c.insert(a_record(host(1), "10.0.0.1", 120), T0 + 60s);
  EXPECT_EQ(c.expire(T0 + 120s).size(), Cache::MAX_ENTRIES - 1);
  c.insert(fake_ptr("newcomer"), T0 + 121s);
  EXPECT_TRUE(holds(c, fake_ptr("newcomer")));
}

// A flood of PTR records for services that never answer: a few are asked at a time, each a few
// times, and then all are given up, so the queries stop; a service that does answer is resolved
// meanwhile and stays.
TEST(MdnsBrowser, PtrFloodIsAskedAFewAtATimeThenGivenUp) {
  constexpr int SERVICES = 300;
  const Name type = n("_x._tcp.local.");
  Cache c;
  std::minstd_rand rng(5);
  auto ptr = [&](const std::string& instance) {
    return Record{type, wire::TYPE_PTR, wire::CLASS_IN, false, 4500,
                  wire::Ptr{n(instance + "._x._tcp.local.")}};
  };
  for (int i = 0; i < SERVICES; ++i) c.insert(ptr("s" + std::to_string(1000 + i)), T0);
  Browser b(type, T0, rng);
  EXPECT_EQ(b.update(c, T0, rng).size(), static_cast<std::size_t>(SERVICES));  // all found at once

  const Name answering = n("s1003._x._tcp.local.");
  std::map<std::string, int> srv_asked;
  std::vector<BrowseEvent> events;
  TimePoint last_resolution_query{};
  for (auto t = T0; t < T0 + 60s; t += 100ms) {
    for (auto& ev : b.update(c, t, rng)) events.push_back(std::move(ev));
    EXPECT_LE(b.resolving_count(), Browser::MAX_RESOLVING);
    for (const auto& q : b.due_questions(t)) {
      if (q.type == wire::TYPE_PTR) continue;
      last_resolution_query = t;
      if (q.type != wire::TYPE_SRV) continue;
      ++srv_asked[wire::name_key(q.name)];
      if (wire::same_name(q.name, answering)) {
        c.insert({answering, wire::TYPE_SRV, wire::CLASS_IN, true, 120,
                  wire::Srv{0, 0, 15201, n("h.local.")}}, t);
        c.insert(a_record("h.local.", "10.0.0.3", 120), t);
      }
    }
  }
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<ServiceResolved>(events[0]));
  EXPECT_EQ(std::get<ServiceResolved>(events[0]).service.fullname, "s1003._x._tcp.local.");

  // Two rounds of places were used, the rest given up unasked; none asked more than its tries.
  EXPECT_GT(srv_asked.size(), Browser::MAX_RESOLVING);
  EXPECT_LT(srv_asked.size(), 3 * Browser::MAX_RESOLVING);
  for (const auto& [name, times] : srv_asked) EXPECT_LE(times, Browser::RESOLVE_TRIES) << name;
  EXPECT_LT(last_resolution_query, T0 + 2 * (Browser::RESOLVE_WAIT_MAX + 1s));
  // What is left is the one that answered; the others' PTR records are gone with them.
  EXPECT_EQ(b.service_count(), 1u);
  EXPECT_EQ(c.find(type, wire::TYPE_PTR).size(), 1u);
  EXPECT_EQ(b.resolving_count(), 0u);

  // One of the given-up names announced again is found and asked afresh.
  c.insert(ptr("s1200"), T0 + 60s);
  EXPECT_EQ(b.update(c, T0 + 60s, rng).size(), 1u);  // ServiceFound
  EXPECT_EQ(b.resolving_count(), 1u);
}

TEST(MdnsDelivery, ReceiverThatDoesNotReadParksABoundedNumberOfSends) {
  asio::io_context receiver;  // never run: nothing is received, no completion runs
  auto channel = std::make_shared<BrowseChannel>(receiver.get_executor(), CHANNEL_CAPACITY);
  Outlet out;
  out.channel = channel;
  std::map<Delivery, std::size_t> counts;
  for (int i = 0; i < 2000; ++i) ++counts[deliver(out, ServiceFound{"_x._tcp.local.", "s"})];
  EXPECT_EQ(counts[Delivery::Sent], CHANNEL_CAPACITY + MAX_PARKED_EVENTS);
  EXPECT_EQ(counts[Delivery::Dropped], 2000 - CHANNEL_CAPACITY - MAX_PARKED_EVENTS);
  channel->cancel();  // the parked sends complete
  channel->close();
  EXPECT_EQ(deliver(out, SearchStopped{"_x._tcp.local."}), Delivery::Closed);
  receiver.run_for(std::chrono::seconds(2));
  EXPECT_EQ(out.in_flight->load(), 0u);
}

TEST(MdnsSchedule, QueryGapsDoubleUpToAnHour) {
  std::minstd_rand rng(7);
  QuerySchedule s(T0, rng);
  EXPECT_GE(s.next(), T0 + 20ms);
  EXPECT_LE(s.next(), T0 + 120ms);
  std::vector<Duration> gaps;
  TimePoint t = s.next();
  for (int i = 0; i < 16; ++i) {
    s.sent(t);
    gaps.push_back(s.next() - t);
    t = s.next();
  }
  EXPECT_EQ(gaps[0], 1s);
  EXPECT_EQ(gaps[1], 2s);
  EXPECT_EQ(gaps[2], 4s);
  EXPECT_EQ(gaps[11], 2048s);
  EXPECT_EQ(gaps[12], 3600s);
  EXPECT_EQ(gaps.back(), 3600s);
}

// A responder with one established service on one interface.
struct ResponderFixture : ::testing::Test {
  Interface iface{2, "eth0", asio::ip::make_address_v4("10.0.0.5"),
                  asio::ip::make_address_v4("255.255.255.0"), {}};
  Responder r;
  asio::ip::udp::endpoint peer{asio::ip::make_address_v4("10.0.0.9"), MDNS_PORT};

  void SetUp() override {
    auto info = make_service_info("_korimbel._tcp.local.", "Korimbel-PC", "PC.local.", {}, 15201, {});
    ASSERT_TRUE(info);
    info->enable_addr_auto();
    r.add(*info, T0);
    for (auto t = T0; t < T0 + 10s; t += 50ms) r.tick(t, {iface});
    ASSERT_EQ(r.publications()[0].state, PublishState::Established);
  }
  wire::Message query(std::string_view name, std::uint16_t type, bool qu = false) {
    wire::Message m;
    m.questions.push_back({n(name), type, wire::CLASS_IN, qu});
    return m;
  }
};

TEST_F(ResponderFixture, PtrQueryGetsMulticastAnswerWithAdditionalsFlushBitsAndTtls) {
  auto plan = r.answer(query("_korimbel._tcp.local.", wire::TYPE_PTR), iface, peer);
  ASSERT_EQ(plan.multicast.size(), 1u);
  EXPECT_TRUE(plan.unicast.empty());
  EXPECT_TRUE(plan.delay_multicast);  // PTR is shared: answered after 20-120 ms
  EXPECT_FALSE(plan.multicast[0].cache_flush);
  EXPECT_EQ(plan.multicast[0].ttl, 4500u);
  std::map<std::uint16_t, Record> extra;
  for (const auto& x : plan.multicast_additional) extra[x.type] = x;
  ASSERT_TRUE(extra.count(wire::TYPE_SRV) && extra.count(wire::TYPE_TXT) && extra.count(wire::TYPE_A));
  EXPECT_EQ(extra[wire::TYPE_SRV].ttl, 120u);
  EXPECT_EQ(extra[wire::TYPE_TXT].ttl, 4500u);
  EXPECT_EQ(extra[wire::TYPE_A].ttl, 120u);
  for (const auto& x : plan.multicast_additional) EXPECT_TRUE(x.cache_flush) << x.type;
  // The A record carries the address of the interface the question came in on.
  EXPECT_EQ(std::get<wire::A>(extra[wire::TYPE_A].data).address, iface.address);
  // No TXT properties: one empty string, so that resolvers that need a TXT record find one.
  EXPECT_EQ(std::get<wire::Txt>(extra[wire::TYPE_TXT].data).strings.size(), 0u);
  auto bytes = wire::encode({0, 0, {}, {extra[wire::TYPE_TXT]}, {}, {}});
  EXPECT_EQ(bytes.back(), 0);
}

TEST_F(ResponderFixture, UnicastPlans) {
  struct Case {
    const char* what;
    bool qu;
    std::uint16_t port;
    bool legacy;
  } cases[] = {{"QU question", true, MDNS_PORT, false}, {"legacy resolver", false, 40000, true}};
  for (const auto& c : cases) {
    asio::ip::udp::endpoint from(peer.address(), c.port);
    auto plan = r.answer(query("PC.local.", wire::TYPE_A, c.qu), iface, from);
    ASSERT_EQ(plan.unicast.size(), 1u) << c.what;
    EXPECT_TRUE(plan.multicast.empty()) << c.what;
    EXPECT_EQ(plan.legacy, c.legacy) << c.what;
    EXPECT_EQ(plan.unicast[0].cache_flush, !c.legacy) << c.what;
    EXPECT_EQ(plan.unicast[0].ttl, c.legacy ? 10u : 120u) << c.what;
  }
}

TEST_F(ResponderFixture, KnownAnswerSuppressionUsesHalfTtlRule) {
  auto q = query("_korimbel._tcp.local.", wire::TYPE_PTR);
  Record known{n("_korimbel._tcp.local."), wire::TYPE_PTR, wire::CLASS_IN, false, 2250,
               wire::Ptr{n("Korimbel-PC._korimbel._tcp.local.")}};
  q.answers = {known};
  EXPECT_TRUE(r.answer(q, iface, peer).empty());
  q.answers[0].ttl = 2249;  // less than half left: answer again
  EXPECT_EQ(r.answer(q, iface, peer).multicast.size(), 1u);
}

TEST_F(ResponderFixture, MissingTypeIsAnsweredWithNsecAndForeignRecordsAreConflicts) {
  // An AAAA question for our v4-only host is answered at once with the NSEC, in the answer section.
  auto plan = r.answer(query("PC.local.", wire::TYPE_AAAA), iface, peer);
  ASSERT_EQ(plan.multicast.size(), 1u);
  EXPECT_EQ(plan.multicast[0].type, wire::TYPE_NSEC);
  EXPECT_EQ(std::get<wire::Nsec>(plan.multicast[0].data).types, std::vector<std::uint16_t>{wire::TYPE_A});
  EXPECT_FALSE(plan.delay_multicast);
  // Not when the type exists, and not for names that are not ours.
  plan = r.answer(query("PC.local.", wire::TYPE_A), iface, peer);
  for (const auto& x : plan.multicast) EXPECT_NE(x.type, wire::TYPE_NSEC);
  EXPECT_TRUE(r.answer(query("other.local.", wire::TYPE_AAAA), iface, peer).empty());
  wire::Message conflict;
  conflict.flags = wire::FLAG_RESPONSE;
  conflict.answers.push_back(a_record("pc.local.", "10.0.0.77", 120));
  EXPECT_EQ(r.conflicts(conflict, {iface}), std::vector<std::string>{"pc.local."});
  conflict.answers[0] = a_record("PC.local.", "10.0.0.5", 120);  // our own record: no conflict
  EXPECT_TRUE(r.conflicts(conflict, {iface}).empty());
}

TEST_F(ResponderFixture, KnownAnswersAreKeyedOncePerQuery) {
  wire::Message q;
  for (int i = 0; i < 50; ++i) q.questions.push_back({n("_korimbel._tcp.local."), wire::TYPE_PTR, wire::CLASS_IN, false});
  for (int i = 0; i < 500; ++i) {
    q.answers.push_back({n("_korimbel._tcp.local."), wire::TYPE_PTR, wire::CLASS_IN, false, 4500,
                         wire::Ptr{n("k" + std::to_string(i) + "._korimbel._tcp.local.")}});
  }
  std::size_t before = wire::record_key_count();
  auto plan = r.answer(q, iface, peer);
  EXPECT_EQ(plan.multicast.size(), 1u);
  // The known answers once, then a small constant per question and record of ours.
  EXPECT_LE(wire::record_key_count() - before, 500u + 50u * 64u);
}

TEST(MdnsResponder, ProbesThreeTimesThenAnnouncesOneSecondApart) {
  Responder r(3);
  auto info = make_service_info("_korimbel._tcp.local.", "K", "h.local.", {}, 1, {});
  r.add(*info, T0);
  Interface iface{2, "eth0", asio::ip::make_address_v4("10.0.0.5"), {}, {}};
  std::vector<std::pair<Duration, bool>> sends;
  for (auto t = T0; t < T0 + 6s; t += 10ms) {
    for (auto& s : r.tick(t, {iface})) sends.emplace_back(t - T0, s.is_announcement);
  }
  ASSERT_EQ(sends.size(), 6u);
  EXPECT_LE(sends[0].first, 250ms);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(sends[i].second);
  EXPECT_EQ(sends[1].first - sends[0].first, 250ms);
  EXPECT_EQ(sends[2].first - sends[1].first, 250ms);
  EXPECT_EQ(sends[3].first - sends[2].first, 250ms);
  EXPECT_TRUE(sends[3].second && sends[4].second);
  EXPECT_EQ(sends[4].first - sends[3].first, 1s);
  EXPECT_EQ(sends[5].first - sends[4].first, 2s);
}

struct TwoEngines : ::testing::Test, testing::Link {};

TEST_F(TwoEngines, PeerAndOwnServiceAreResolvedOnceAndGoodbyeRemovesWithinASecond) {
  publish(a, "hostA");
  b.engine.add_browse(n("_korimbel._tcp.local."), now);
  a.engine.add_browse(n("_korimbel._tcp.local."), now);
  run_for(5s);
  EXPECT_EQ(kinds(b.events), (std::vector<std::string>{"started", "found", "resolved"}));
  EXPECT_EQ(kinds(a.events), (std::vector<std::string>{"started", "found", "resolved"}));
  const auto& res = std::get<ServiceResolved>(b.events[2].second).service;
  EXPECT_EQ(res.fullname, "hostA._korimbel._tcp.local.");
  EXPECT_EQ(res.host, "hostA.local.");
  EXPECT_EQ(res.port, 15201);
  EXPECT_EQ(res.addresses, std::vector<asio::ip::address>{a.iface.address});
  // A long quiet run with refreshes: nothing new is reported and nothing expires.
  run_for(30min, 500ms);
  EXPECT_EQ(b.events.size(), 3u);
  a.engine.say_goodbye(now);
  TimePoint bye = now;
  run_for(3s);
  ASSERT_EQ(kinds(b.events).back(), "removed");
  EXPECT_LE(now - bye, 3s);
}

TEST_F(TwoEngines, KilledPeerIsRemovedWhenItsSrvExpires) {
  publish(a, "hostA");
  b.engine.add_browse(n("_korimbel._tcp.local."), now);
  run_for(5s);
  ASSERT_EQ(kinds(b.events).back(), "resolved");
  link_up = false;  // the peer is gone without a goodbye
  std::size_t before = b.events.size();
  auto took = run_until_removed(b, 130s, 100ms);
  ASSERT_TRUE(took) << "not removed within 130 s";
  EXPECT_LE(*took, 120s + 100ms);  // the SRV and address records live 120 s
  EXPECT_EQ(b.events.size(), before + 1);
  // Once back, it is found again.
  link_up = true;
  a.engine.set_interfaces({}, now);
  a.engine.set_interfaces({a.iface}, now);
  run_for(5s);
  EXPECT_EQ(kinds(b.events).back(), "resolved");
}

// Short test lifetimes: refresh queries at 80-95 % must keep a live publisher listed (it answers
// them although it multicast the same records less than a lifetime ago, and although the peer's
// refresh is byte for byte the query it sent itself a moment before), and a silent one must go one
// lifetime after its last answer, not at the usual 120 s.
struct ShortTtl : TwoEngines, ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(ShortTtl, LivePublisherStaysAndSilentOneExpiresAfterOneLifetime) {
  const std::uint32_t ttl = GetParam();
  const Duration lifetime = seconds(ttl);
  publish(a, "hostA", ttl);
  a.engine.add_browse(n("_korimbel._tcp.local."), now);
  b.engine.add_browse(n("_korimbel._tcp.local."), now);
  run_for(std::max<Duration>(12s, 4 * lifetime));
  const std::vector<std::string> listed{"started", "found", "resolved"};
  EXPECT_EQ(kinds(b.events), listed);
  EXPECT_EQ(kinds(a.events), listed);
  auto* srv = b.engine.cache().find(n("hostA._korimbel._tcp.local."), wire::TYPE_SRV).at(0);
  EXPECT_EQ(srv->record.ttl, ttl);

  link_up = false;
  auto took = run_until_removed(b, lifetime + 5s);
  ASSERT_TRUE(took) << "not removed within " << ttl + 5 << " s";
  EXPECT_GT(*took, 0s);
  EXPECT_LE(*took, lifetime + 20ms);
  // The publisher's own search still holds its own service: it answers itself.
  run_for(3 * lifetime);
  EXPECT_EQ(kinds(a.events), listed);
}

INSTANTIATE_TEST_SUITE_P(Seconds, ShortTtl, ::testing::Values(timing::TTL_MIN, 3u, 4u),
                         [](const auto& info) { return "Ttl" + std::to_string(info.param) + "s"; });

TEST(MdnsResponder, TtlOverrideGivesEveryRecordThatLifetime) {
  Responder r(5);
  auto info = make_service_info("_korimbel._tcp.local.", "K", "h.local.", {}, 1, {{"k", "v"}});
  ASSERT_TRUE(info);
  info->ttl_override = 3;
  r.add(*info, T0);
  Interface iface{2, "eth0", asio::ip::make_address_v4("10.0.0.5"), {},
                  {asio::ip::make_address_v6("2001:db8::5")}};
  std::vector<Record> announced;
  for (auto t = T0; t < T0 + 6s; t += 10ms) {
    for (auto& s : r.tick(t, {iface})) {
      if (!s.is_announcement) continue;
      for (auto* list : {&s.message.answers, &s.message.additionals}) {
        announced.insert(announced.end(), list->begin(), list->end());
      }
    }
  }
  std::set<std::uint16_t> types;
  for (const auto& x : announced) {
    types.insert(x.type);
    EXPECT_EQ(x.ttl, 3u) << wire::name_to_text(x.name) << " type " << x.type;
  }
  EXPECT_EQ(types, (std::set<std::uint16_t>{wire::TYPE_PTR, wire::TYPE_SRV, wire::TYPE_TXT,
                                            wire::TYPE_A, wire::TYPE_AAAA, wire::TYPE_NSEC}));
  for (const auto& x : r.goodbye_records(iface)) EXPECT_EQ(x.ttl, 0u);
}

TEST_F(TwoEngines, ConflictsFromSpoofedSourcesAreLoggedWithinBoundedMemory) {
  publish(a, "hostA");
  run_for(5s);
  std::size_t logged = 0;
  set_log_handler([&](LogLevel, const std::string& t) { logged += t.find("conflict") != std::string::npos; });
  wire::Message claim;
  claim.flags = wire::FLAG_RESPONSE;
  claim.answers.push_back(a_record("hostA.local.", "10.77.0.99", 120));
  auto bytes = wire::encode(claim);
  for (std::uint32_t i = 0; i < 5000; ++i) {
    asio::ip::udp::endpoint src(asio::ip::address_v4(0x0a4d0000u + 10 + i), MDNS_PORT);
    a.engine.on_datagram(bytes, 2, src, now);
    a.engine.on_datagram(bytes, 2, src, now);  // the same source again: logged once
  }
  set_log_handler({});
  EXPECT_LE(a.engine.logged_conflict_count(), Engine::MAX_LOGGED_CONFLICTS);
  EXPECT_GE(logged, 5000u);
  EXPECT_LE(logged, 5000u + 5000u / Engine::MAX_LOGGED_CONFLICTS + 1);
}

TEST_F(TwoEngines, SameNameOnTwoHostsIsKeptAndLoggedAsConflict) {
  std::vector<std::string> logs;
  set_log_handler([&](LogLevel, const std::string& t) { logs.push_back(t); });
  publish(a, "Korimbel-Device");
  publish(b, "Korimbel-Device");
  run_for(10s);
  set_log_handler({});
  EXPECT_EQ(a.engine.responder().publications()[0].state, PublishState::Established);
  EXPECT_EQ(b.engine.responder().publications()[0].state, PublishState::Established);
  bool conflict_logged = std::any_of(logs.begin(), logs.end(), [](const std::string& l) {
    return l.find("conflict") != std::string::npos;
  });
  EXPECT_TRUE(conflict_logged);
}

// A burst of PTR records for services that never answer (on a real link 50,000 in a quarter of a
// second; here more than the cache holds): the browser asks a few of them a few times, gives them
// all up within half a minute and is back to its idle pace, and a real peer that announces itself
// afterwards is found as usual.
TEST_F(TwoEngines, BurstOfUnansweredServicesLeavesNoLastingQueriesAndARealPeerIsFound) {
  const Name type = n("_korimbel._tcp.local.");
  b.engine.add_browse(type, now);
  run_for(3min, 100ms);  // a copy that has been running a while: its PTR query gaps are long
  std::size_t idle_before = b_queries;
  run_for(60s, 100ms);
  idle_before = b_queries - idle_before;

  flood(b, "one", 10000);
  std::size_t at_burst = b_queries;
  run_for(30s, 100ms);
  std::size_t during = b_queries - at_burst;
  EXPECT_GT(during, 0u);  // the flood was asked about, a few at a time
  EXPECT_TRUE(b.engine.cache().find(type, wire::TYPE_PTR).empty());
  std::size_t after = b_queries;
  run_for(60s, 100ms);
  after = b_queries - after;
  EXPECT_LE(after, idle_before + 1) << "queries in the minute after the first half-minute";
  ASSERT_TRUE(b.engine.next_wakeup());
  EXPECT_GE(*b.engine.next_wakeup() - now, 5s);  // nothing to do soon: the daemon sleeps

  publish(a, "hostA");
  std::size_t seen = b.events.size();
  run_for(5s);
  bool resolved = false;
  for (std::size_t i = seen; i < b.events.size(); ++i) {
    if (auto* r = std::get_if<ServiceResolved>(&b.events[i].second)) {
      resolved |= r->service.fullname == "hostA._korimbel._tcp.local.";
    }
  }
  EXPECT_TRUE(resolved);
}

// A peer that announces itself in the middle of such a burst, while the cache is full of fakes.
TEST_F(TwoEngines, PeerAnnouncedDuringABurstIsFoundOnceTheFakesAreGivenUp) {
  const Name type = n("_korimbel._tcp.local.");
  b.engine.add_browse(type, now);
  run_for(3min, 100ms);
  flood(b, "one", 9000);
  publish(a, "hostA");
  std::size_t seen = b.events.size();
  for (int step = 0; step < 40; ++step) {  // the flood goes on while the peer announces
    run_for(100ms, 100ms);
    flood(b, "more" + std::to_string(step), 30);
  }
  run_for(40s, 100ms);
  bool resolved = false;
  for (std::size_t i = seen; i < b.events.size(); ++i) {
    if (auto* r = std::get_if<ServiceResolved>(&b.events[i].second)) {
      resolved |= r->service.fullname == "hostA._korimbel._tcp.local.";
    }
  }
  EXPECT_TRUE(resolved);
}

// Two bursts, each more than the cache holds, 3 s apart: the resolved peer's records (120 s) must
// not make room for the fakes' (4500 s), so the peer is never reported removed.
TEST_F(TwoEngines, ResolvedPeerStaysThroughTwoBurstsThatOverflowTheCache) {
  const Name type = n("_korimbel._tcp.local.");
  const Name full = n("hostA._korimbel._tcp.local.");
  publish(a, "hostA");
  b.engine.add_browse(type, now);
  run_for(5s);
  ASSERT_EQ(kinds(b.events).back(), "resolved");
  const std::size_t seen = b.events.size();
  const int fakes = static_cast<int>(Cache::MAX_ENTRIES) + 1000;
  flood(b, "one", fakes, 250);
  run_for(3s, 100ms);
  flood(b, "two", fakes, 250);
  EXPECT_LE(b.engine.cache().size(), Cache::MAX_ENTRIES);
  run_for(5s, 100ms);
  for (std::size_t i = seen; i < b.events.size(); ++i) {
    if (auto* r = std::get_if<ServiceRemoved>(&b.events[i].second)) {
      EXPECT_NE(r->fullname, "hostA._korimbel._tcp.local.") << "removed at event " << i;
    }
  }
  EXPECT_FALSE(b.engine.cache().find(full, wire::TYPE_SRV).empty());
  auto snap = b.engine.snapshot(1);
  ASSERT_EQ(snap.services.size(), 1u);
  EXPECT_EQ(snap.services[0].fullname, "hostA._korimbel._tcp.local.");
}

// python-zeroconf 0.47.3 sends its service with an NSEC record whose bitmap length is 0; the
// records beside it must still resolve the service.
TEST_F(TwoEngines, PeerWhoseDatagramCarriesAnUnreadableNsecIsResolved) {
  std::vector<std::string> logs;
  set_log_handler([&](LogLevel level, const std::string& t) {
    if (level == LogLevel::Debug) logs.push_back(t);
  });
  const Name type = n("_korimbel._tcp.local.");
  const Name full = n("zc-peer._korimbel._tcp.local.");
  const Name host = n("zc-host.local.");
  b.engine.add_browse(type, now);
  wire::Message m;
  m.flags = wire::FLAG_RESPONSE | wire::FLAG_AUTHORITATIVE;
  m.answers = {
      {type, wire::TYPE_PTR, wire::CLASS_IN, false, 4500, wire::Ptr{full}},
      {full, wire::TYPE_SRV, wire::CLASS_IN, true, 120, wire::Srv{0, 0, 15302, host}},
      {full, wire::TYPE_NSEC, wire::CLASS_IN, true, 120,
       wire::Raw{{0xc0, 0x3e, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x08}}},
      {full, wire::TYPE_TXT, wire::CLASS_IN, true, 4500, wire::Txt{{"a=1"}}},
  };
  m.additionals = {a_record("zc-host.local.", "10.77.0.4", 120)};
  b.engine.on_datagram(wire::encode(m), 2, {asio::ip::make_address_v4("10.77.0.4"), MDNS_PORT}, now);
  set_log_handler({});
  ASSERT_EQ(kinds(b.events), (std::vector<std::string>{"started", "found", "resolved"}));
  const auto& r = std::get<ServiceResolved>(b.events[2].second).service;
  EXPECT_EQ(r.fullname, "zc-peer._korimbel._tcp.local.");
  EXPECT_EQ(r.port, 15302);
  EXPECT_EQ(r.addresses, std::vector<asio::ip::address>{asio::ip::make_address_v4("10.77.0.4")});
  EXPECT_EQ(r.txt, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}}));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("skipped 1 unreadable record(s) from 10.77.0.4"), std::string::npos) << logs[0];
}

}  // namespace
}  // namespace mdns
