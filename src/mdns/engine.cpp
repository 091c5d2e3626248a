// Engine core; see engine.hpp.
#include "mdns/engine.hpp"

#include <algorithm>
#include <string_view>

#include "mdns/log.hpp"

namespace mdns {

namespace {

// Hashes the raw bytes through the string_view hash. Different datagrams can share a hash, so
// on_datagram also requires the sender to be one of our addresses.
std::size_t hash_bytes(std::span<const std::uint8_t> bytes) {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Presence is judged by wire::record_key, not by whole-record equality.
bool has_record(const std::vector<wire::Record>& list, const std::string& key) {
  return std::any_of(list.begin(), list.end(),
                     [&](const wire::Record& r) { return wire::record_key(r) == key; });
}

}  // namespace

const asio::ip::udp::endpoint& multicast_group_v4() {
  // A function-local static, built once on first use; its initialization is thread-safe by the
  // language rules.
  static const asio::ip::udp::endpoint group(asio::ip::make_address_v4("224.0.0.251"), MDNS_PORT);
  return group;
}

Engine::Engine(std::uint32_t seed, EventSink events)
    : rng_(seed), events_(std::move(events)), responder_(seed + 1), cache_(seed + 2) {}

const Interface* Engine::find_interface(int ifindex) const {
  for (const auto& i : ifaces_) {
    if (i.index == ifindex) return &i;
  }
  return nullptr;
}

void Engine::set_interfaces(std::vector<Interface> ifaces, TimePoint now) {
  // Any interface not equal to an old one counts as gained, so a changed entry counts too. Losing
  // interfaces alone triggers neither a reannounce nor a re-query.
  bool gained = std::any_of(ifaces.begin(), ifaces.end(), [&](const Interface& i) {
    return std::find(ifaces_.begin(), ifaces_.end(), i) == ifaces_.end();
  });
  ifaces_ = std::move(ifaces);
  // Pending delayed responses for interfaces that are gone are discarded. This must come after the
  // assignment, because find_interface reads ifaces_.
  std::erase_if(pending_, [&](const PendingResponse& p) { return !find_interface(p.ifindex); });
  if (gained) {
    responder_.reannounce(now);
    for (auto& [id, b] : browsers_) b.restart_queries(now, rng_);
  }
}

void Engine::add_service(const ServiceInfo& info, TimePoint now) { responder_.add(info, now); }

int Engine::add_browse(const wire::Name& type, TimePoint now) {
  // Ids start at 1 and are never reused by this engine.
  int id = next_browse_id_++;
  auto [it, inserted] = browsers_.emplace(id, Browser(type, now, rng_));
  // SearchStarted is emitted before any cached results, so it is the search's first event.
  events_(id, SearchStarted{it->second.type_text()});
  for (auto& ev : it->second.update(cache_, now, rng_)) events_(id, std::move(ev));
  // Re-marking after the new browser exists protects the records it uses from eviction.
  mark_uses();
  return id;
}

void Engine::stop_browse(int id) {
  auto it = browsers_.find(id);
  if (it == browsers_.end()) return;
  std::string type = it->second.type_text();
  // Erasing before mark_uses stops the stopped search's records from counting as used.
  // SearchStopped is the last event for this id.
  browsers_.erase(it);
  mark_uses();
  events_(id, SearchStopped{type});
}

ServicesSnapshot Engine::snapshot(int browse_id) const {
  auto it = browsers_.find(browse_id);
  // An unknown id yields an empty snapshot: empty type, no services.
  if (it == browsers_.end()) return {};
  return {it->second.type_text(), it->second.reported_services()};
}

void Engine::send(int ifindex, const asio::ip::udp::endpoint& to, const wire::Message& m,
                  TimePoint now) {
  // A message larger than MAX_DATAGRAM goes out as several datagrams. Each one's hash and time are
  // remembered so its echo can be recognised in on_datagram.
  for (auto& bytes : wire::encode_split(m, MAX_DATAGRAM)) {
    sent_hashes_.emplace_back(hash_bytes(bytes), now);
    outgoing_.push_back({ifindex, to, std::move(bytes)});
  }
}

void Engine::send_multicast_response(int ifindex, std::vector<wire::Record> answers,
                                     std::vector<wire::Record> additional, TimePoint now) {
  // With no answers nothing is sent or looped back; additionals never go out alone.
  if (answers.empty()) return;
  wire::Message m;
  m.flags = wire::FLAG_RESPONSE | wire::FLAG_AUTHORITATIVE;
  // Stamps each answer per (interface, key) for the rate limit applied in handle_query.
  for (const auto& r : answers) last_multicast_[{ifindex, wire::record_key(r)}] = now;
  m.answers = std::move(answers);
  m.additionals = std::move(additional);
  send(ifindex, multicast_group_v4(), m, now);
  // Our own answers reach our cache and browsers right away, because their echo will be dropped as
  // our own packet.
  feed_own_records(now);
}

void Engine::feed_own_records(TimePoint now) {
  if (ifaces_.empty()) {
    // With no interfaces, records are still built against a default Interface, so local browsers
    // still see the daemon's own services.
    for (const auto& r : responder_.published_records(Interface{})) cache_.insert(r, now);
  }
  for (const auto& iface : ifaces_) {
    for (const auto& r : responder_.published_records(iface)) cache_.insert(r, now);
  }
  update_browsers(now);
}

void Engine::update_browsers(TimePoint now) {
  for (auto& [id, b] : browsers_) {
    for (auto& ev : b.update(cache_, now, rng_)) events_(id, std::move(ev));
  }
  // Marking after the update tells the cache which records the current searches use.
  mark_uses();
}

void Engine::mark_uses() {
  cache_.begin_marking();
  for (const auto& [id, b] : browsers_) b.mark_uses(cache_);
  cache_.end_marking();
}

void Engine::log_conflicts(const wire::Message& m, const asio::ip::udp::endpoint& from) {
  for (const auto& name : responder_.conflicts(m, ifaces_)) {
    std::string key = name + " " + from.address().to_string();
    // The key pairs name and source, so the same name claimed from another address is logged once
    // more.
    if (logged_conflicts_.count(key)) continue;
    // When the set is full it is cleared completely rather than evicting a single entry.
    if (logged_conflicts_.size() >= MAX_LOGGED_CONFLICTS) logged_conflicts_.clear();
    logged_conflicts_.insert(std::move(key));
    detail::log(LogLevel::Warn, "mDNS name conflict: " + from.address().to_string() +
                                    " also claims " + name + "; keeping the name");
  }
}

void Engine::on_datagram(std::span<const std::uint8_t> bytes, int ifindex,
                         const asio::ip::udp::endpoint& from, TimePoint now) {
  const Interface* iface = find_interface(ifindex);
  // Datagrams on interfaces not in the current list are ignored.
  if (!iface) return;
  // Our own datagrams come back from one of our addresses. Peers send byte-identical queries all
  // the time (the same question, nothing known yet), so the content alone must not decide.
  bool from_us = std::any_of(ifaces_.begin(), ifaces_.end(), [&](const Interface& i) {
    return from.address() == asio::ip::address(i.address);
  });
  // The hash check runs only for packets from one of our addresses. A match younger than
  // OWN_PACKET_MEMORY is our own echo and is dropped whole.
  if (from_us) {
    std::size_t h = hash_bytes(bytes);
    for (const auto& [sent, at] : sent_hashes_) {
      if (sent == h && now - at <= timing::OWN_PACKET_MEMORY) return;
    }
  }
  std::string why;
  std::vector<wire::SkippedRecord> skipped;
  // On failure the reason is left in why. Records that could not be read are listed in skipped
  // while the rest of the message is kept.
  auto m = wire::parse(bytes, &why, &skipped);
  if (!m) {
    detail::log(LogLevel::Debug,
                "mDNS: dropped malformed packet from " + from.address().to_string() + ": " + why);
    return;
  }
  if (!skipped.empty()) {
    // One line a datagram: a packet full of bad records must not become a flood of log lines.
    const auto& first = skipped.front();
    detail::log(LogLevel::Debug, "mDNS: skipped " + std::to_string(skipped.size()) +
                                     " unreadable record(s) from " + from.address().to_string() +
                                     ", the first of type " + std::to_string(first.type) + " for " +
                                     wire::name_to_text(first.name) + ": " + first.why);
  }
  if (m->is_response()) {
    // §6: responses from any port but 5353 are not genuine multicast DNS responses.
    if (from.port() != MDNS_PORT) return;
    handle_response(*m, from, now);
  } else {
    // A query carrying authority records is checked for conflicts; this only logs and never stops
    // the answer.
    if (!m->authorities.empty()) log_conflicts(*m, from);
    handle_query(*m, *iface, from, now);
  }
}

void Engine::handle_response(const wire::Message& m, const asio::ip::udp::endpoint& from,
                             TimePoint now) {
  // Every IN-class answer and additional is cached, even from a conflicting peer. Records of other
  // classes are ignored.
  log_conflicts(m, from);
  for (const auto* section : {&m.answers, &m.additionals}) {
    for (const auto& r : *section) {
      if (r.klass == wire::CLASS_IN) cache_.insert(r, now);
    }
  }
  update_browsers(now);
}

void Engine::handle_query(const wire::Message& m, const Interface& iface,
                          const asio::ip::udp::endpoint& from, TimePoint now) {
  AnswerPlan plan = responder_.answer(m, iface, from);
  if (plan.empty()) return;
  // Unicast answers only to askers on this link (§11), never an amplifier for remote senders.
  if (!plan.unicast.empty() && on_link(iface, from.address())) {
    wire::Message reply;
    reply.flags = wire::FLAG_RESPONSE | wire::FLAG_AUTHORITATIVE;
    // A legacy asker (source port not 5353) gets its query id and questions echoed back, with the
    // unicast-response bit cleared in each echoed question.
    if (plan.legacy) {
      reply.id = m.id;
      reply.questions = m.questions;
      for (auto& q : reply.questions) q.unicast_response = false;
    }
    reply.answers = std::move(plan.unicast);
    reply.additionals = std::move(plan.unicast_additional);
    send(iface.index, from, reply, now);
  }
  if (plan.multicast.empty()) return;
  // Records already multicast on this interface within MULTICAST_RATE_LIMIT are removed from the
  // plan.
  std::erase_if(plan.multicast, [&](const wire::Record& r) {
    auto it = last_multicast_.find({iface.index, wire::record_key(r)});
    return it != last_multicast_.end() && now - it->second < timing::MULTICAST_RATE_LIMIT;
  });
  if (plan.multicast.empty()) return;
  bool probe = !m.authorities.empty();
  // Unique-only answers, and answers to a probe, go out at once. Plans with shared records wait a
  // random delay.
  if (!plan.delay_multicast || probe) {
    send_multicast_response(iface.index, std::move(plan.multicast),
                            std::move(plan.multicast_additional), now);
    return;
  }
  // The delay is a whole number of milliseconds drawn uniformly from the inclusive range
  // RESPONSE_DELAY_MIN..RESPONSE_DELAY_MAX.
  std::uniform_int_distribution<int> d(static_cast<int>(timing::RESPONSE_DELAY_MIN.count()),
                                       static_cast<int>(timing::RESPONSE_DELAY_MAX.count()));
  TimePoint due = now + milliseconds(d(rng_));
  // There is at most one pending response per interface. New answers merge into it, deduplicated
  // by key, and the earlier due time wins.
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const PendingResponse& p) { return p.ifindex == iface.index; });
  if (it == pending_.end()) {
    pending_.push_back({iface.index, due, {}, {}});
    it = pending_.end() - 1;
  }
  it->due = std::min(it->due, due);
  for (auto& r : plan.multicast) {
    if (!has_record(it->answers, wire::record_key(r))) it->answers.push_back(std::move(r));
  }
  for (auto& r : plan.multicast_additional) {
    if (!has_record(it->additional, wire::record_key(r))) it->additional.push_back(std::move(r));
  }
}

void Engine::send_queries(TimePoint now) {
  std::vector<wire::Question> questions;
  // Questions are deduplicated by equality, so browsers asking the same thing share one question.
  auto add = [&](wire::Question q) {
    if (std::find(questions.begin(), questions.end(), q) == questions.end()) {
      questions.push_back(std::move(q));
    }
  };
  for (auto& [id, b] : browsers_) {
    for (auto& q : b.due_questions(now)) add(std::move(q));
  }
  // A due cache refresh is asked only if some browser wants that name and type. Other records are
  // left to expire.
  for (auto& rq : cache_.due_refreshes(now)) {
    bool wanted = std::any_of(browsers_.begin(), browsers_.end(),
                              [&](const auto& e) { return e.second.wants(rq.name, rq.type); });
    // The last field false asks for a multicast answer, unlike a probe's true.
    if (wanted) add({rq.name, rq.type, wire::CLASS_IN, false});
  }
  if (questions.empty()) return;
  wire::Message query;
  query.questions = questions;
  // §7.1: list what we know that still has more than half its life, so peers need not repeat it.
  for (const auto& q : questions) {
    for (const auto* e : cache_.find(q.name, q.type)) {
      std::uint32_t left = Cache::remaining_ttl(*e, now);
      // Example with TTL 120: 70 s left is listed with TTL 70, while 60 s left is not listed,
      // since 60 > 60 is false.
      if (left > e->record.ttl / 2) {
        wire::Record known = e->record;
        known.ttl = left;
        known.cache_flush = false;
        query.answers.push_back(std::move(known));
      }
    }
  }
  // The same query goes out on every interface. With no interfaces nothing is sent, but own
  // records are still fed in.
  for (const auto& iface : ifaces_) send(iface.index, multicast_group_v4(), query, now);
  // Our own responder answers our own questions here rather than over the wire.
  feed_own_records(now);
}

void Engine::tick(TimePoint now) {
  bool announced = false;
  // Each announcement stamps the rate-limit map, so a query arriving straight after it does not
  // get the same records again.
  for (auto& s : responder_.tick(now, ifaces_)) {
    if (s.is_announcement) {
      for (const auto& r : s.message.answers) {
        last_multicast_[{s.ifindex, wire::record_key(r)}] = now;
      }
      announced = true;
    }
    send(s.ifindex, multicast_group_v4(), s.message, now);
  }
  // Only announcements loop back into the cache. Probes do not, since probing records are not yet
  // live.
  if (announced) feed_own_records(now);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->due <= now) {
      PendingResponse p = std::move(*it);
      it = pending_.erase(it);
      send_multicast_response(p.ifindex, std::move(p.answers), std::move(p.additional), now);
      // Each pass removes one due entry, so the restart still ends.
      it = pending_.begin();  // the send may have touched the list
    } else {
      ++it;
    }
  }
  // Expiry first, so the browser update reports removals; then the queries, which may refresh what
  // remains.
  cache_.expire(now);
  update_browsers(now);
  send_queries(now);
  // Entries are appended in call order, so pruning from the front can stop at the first young
  // entry.
  while (!sent_hashes_.empty() && now - sent_hashes_.front().second > timing::OWN_PACKET_MEMORY) {
    sent_hashes_.pop_front();
  }
  // Stamps at or past the limit no longer suppress anything and are dropped.
  std::erase_if(last_multicast_, [&](const auto& e) {
    return now - e.second >= timing::MULTICAST_RATE_LIMIT;
  });
}

void Engine::say_goodbye(TimePoint now) {
  for (const auto& iface : ifaces_) {
    // goodbye_records gives zero-TTL records without the meta PTR. An interface with none is
    // skipped.
    auto records = responder_.goodbye_records(iface);
    if (records.empty()) continue;
    wire::Message m;
    m.flags = wire::FLAG_RESPONSE | wire::FLAG_AUTHORITATIVE;
    m.answers = std::move(records);
    // Goodbyes neither stamp the rate-limit map nor loop back into the cache.
    send(iface.index, multicast_group_v4(), m, now);
  }
}

std::optional<TimePoint> Engine::next_wakeup() const {
  // Takes the earliest of all the candidate times; nullopt when nothing is scheduled.
  std::optional<TimePoint> next = responder_.next_wakeup();
  auto consider = [&](std::optional<TimePoint> t) {
    if (t && (!next || *t < *next)) next = t;
  };
  for (const auto& p : pending_) consider(p.due);
  consider(cache_.next_event());
  for (const auto& [id, b] : browsers_) consider(b.next_wakeup());
  return next;
}

// Exchanging with an empty vector hands over the datagrams and leaves the queue empty.
std::vector<Datagram> Engine::take_outgoing() { return std::exchange(outgoing_, {}); }

}  // namespace mdns
