// Responder: published records, probing and announcing, answer plans. See responder.hpp.
#include "mdns/responder.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace mdns {

namespace {

using wire::Record;

Record make_record(const wire::Name& name, std::uint16_t type, std::uint32_t ttl, wire::Rdata data) {
  Record r;
  r.name = name;
  r.type = type;
  r.ttl = ttl;
  // The cache-flush bit follows wire::is_unique_type for the record's type.
  r.cache_flush = wire::is_unique_type(type);
  r.data = std::move(data);
  return r;
}

bool answers_question(const Record& r, const wire::Question& q) {
  // A class equal to TYPE_ANY's value is accepted as well as IN; any other class never matches.
  if (q.klass != wire::CLASS_IN && q.klass != wire::TYPE_ANY) return false;
  if (q.type != wire::TYPE_ANY && q.type != r.type) return false;
  return wire::same_name(r.name, q.name);
}

bool contains(const std::vector<Record>& list, const Record& r) {
  // The key is computed once per call, but the scan is linear, so filling a list through contains
  // is quadratic.
  std::string key = wire::record_key(r);
  return std::any_of(list.begin(), list.end(),
                     [&](const Record& x) { return wire::record_key(x) == key; });
}

// The longest TTL the asker lists for each record it knows, keyed once per packet: a query may
// list hundreds of known answers, and each of our records is checked against all of them.
using KnownAnswers = std::map<std::string, std::uint32_t>;

KnownAnswers known_answers(const std::vector<Record>& known) {
  KnownAnswers out;
  for (const auto& k : known) {
    // Duplicates keep the highest TTL listed. For example, the same record listed with TTLs 30 and
    // 100 maps to 100.
    auto& ttl = out[wire::record_key(k)];
    ttl = std::max(ttl, k.ttl);
  }
  return out;
}

// §7.1: a known answer with at least half our TTL left suppresses our answer.
bool suppressed_by_known_answer(const Record& r, const KnownAnswers& known) {
  auto it = known.find(wire::record_key(r));
  // Integer halving: with our TTL 120, a known TTL of 60 suppresses, while 59 does not.
  return it != known.end() && it->second >= r.ttl / 2;
}

// Announcing and Established both count as live; only probing publications are hidden.
bool is_live(const Publication& p) { return p.state != PublishState::Probing; }

}  // namespace

const wire::Name& services_meta_name() {
  static const wire::Name name{"_services", "_dns-sd", "_udp", "local"};
  return name;
}

bool on_link(const Interface& iface, const asio::ip::address& source) {
  if (!source.is_v4()) return source.is_v6() && source.to_v6().is_link_local();
  auto mask = iface.netmask.to_uint();
  return (source.to_v4().to_uint() & mask) == (iface.address.to_uint() & mask);
}

void Responder::add(const ServiceInfo& info, TimePoint now) {
  Publication p;
  p.info = info;
  // A name that fails to parse becomes an empty Name instead of failing the add.
  p.type = wire::name_from_text(info.type).value_or(wire::Name{});
  p.fullname = p.type;
  // The full name is the instance as one label in front of the type's labels.
  p.fullname.insert(p.fullname.begin(), info.instance);
  p.host = wire::name_from_text(info.host).value_or(wire::Name{});
  std::uniform_int_distribution<int> jitter(0, static_cast<int>(timing::PROBE_JITTER_MAX.count()));
  // The first step comes after a random jitter of 0..PROBE_JITTER_MAX ms.
  p.next = now + milliseconds(jitter(rng_));
  pubs_.push_back(std::move(p));
}

void Responder::reannounce(TimePoint now) {
  for (auto& p : pubs_) {
    // Probing publications keep their schedule; live ones restart their announcements immediately.
    if (!is_live(p)) continue;
    p.state = PublishState::Announcing;
    p.sent = 0;
    p.next = now;
  }
}

std::vector<Record> Responder::records(const Publication& pub, const Interface& iface) const {
  std::vector<Record> out;
  const auto& info = pub.info;
  const std::uint32_t host_ttl = info.ttl_override.value_or(timing::TTL_HOST_RECORDS);
  const std::uint32_t other_ttl = info.ttl_override.value_or(timing::TTL_OTHER_RECORDS);
  out.push_back(make_record(pub.type, wire::TYPE_PTR, other_ttl, wire::Ptr{pub.fullname}));
  out.push_back(
      make_record(pub.fullname, wire::TYPE_SRV, host_ttl, wire::Srv{0, 0, info.port, pub.host}));
  wire::Txt txt;
  for (const auto& [k, v] : info.txt) txt.strings.push_back(v.empty() ? k : k + "=" + v);
  out.push_back(make_record(pub.fullname, wire::TYPE_TXT, other_ttl, txt));
  std::vector<asio::ip::address> addrs;
  // With addr_auto, the interface addresses come first and the listed ones are appended. Without
  // it, interface addresses are used only when none are listed. An unspecified IPv4 address is
  // skipped.
  if (info.addr_auto || info.addresses.empty()) {
    if (!iface.address.is_unspecified()) addrs.emplace_back(iface.address);
    for (const auto& a : iface.v6) addrs.emplace_back(a);
  }
  if (info.addr_auto || !info.addresses.empty()) {
    for (const auto& a : info.addresses) {
      if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
    }
  }
  // The record order is PTR, SRV, TXT, addresses, host NSEC, service NSEC, then the meta PTR.
  bool have_v4 = false, have_v6 = false;
  for (const auto& a : addrs) {
    if (a.is_v4()) {
      have_v4 = true;
      out.push_back(make_record(pub.host, wire::TYPE_A, host_ttl, wire::A{a.to_v4()}));
    } else {
      have_v6 = true;
      out.push_back(make_record(pub.host, wire::TYPE_AAAA, host_ttl, wire::Aaaa{a.to_v6()}));
    }
  }
  // NSEC says which types exist, so that askers need not wait for the rest (§6.1).
  wire::Nsec host_nsec{pub.host, {}};
  if (have_v4) host_nsec.types.push_back(wire::TYPE_A);
  if (have_v6) host_nsec.types.push_back(wire::TYPE_AAAA);
  // With no addresses at all, the host NSEC is still emitted, listing no types.
  out.push_back(make_record(pub.host, wire::TYPE_NSEC, host_ttl, host_nsec));
  out.push_back(make_record(pub.fullname, wire::TYPE_NSEC, other_ttl,
                            wire::Nsec{pub.fullname, {wire::TYPE_TXT, wire::TYPE_SRV}}));
  out.push_back(make_record(services_meta_name(), wire::TYPE_PTR, other_ttl, wire::Ptr{pub.type}));
  return out;
}

std::vector<Record> Responder::published_records(const Interface& iface) const {
  std::vector<Record> out;
  for (const auto& p : pubs_) {
    if (!is_live(p)) continue;
    for (auto& r : records(p, iface)) {
      // NSEC records are left out. Deduplication by key matters because services sharing a host or
      // type produce the same address or meta PTR records.
      if (r.type != wire::TYPE_NSEC && !contains(out, r)) out.push_back(std::move(r));
    }
  }
  return out;
}

std::vector<Record> Responder::goodbye_records(const Interface& iface) const {
  auto out = published_records(iface);
  // The services meta PTR is not withdrawn; every other published record is sent with TTL 0.
  std::erase_if(out, [](const Record& r) { return wire::same_name(r.name, services_meta_name()); });
  for (auto& r : out) r.ttl = 0;
  return out;
}

wire::Message Responder::probe(const Publication& pub, const Interface& iface) const {
  wire::Message m;
  // §8.1: ANY questions for every name to be claimed, asking for unicast answers, with the
  // proposed records in the authority section.
  m.questions.push_back({pub.fullname, wire::TYPE_ANY, wire::CLASS_IN, true});
  m.questions.push_back({pub.host, wire::TYPE_ANY, wire::CLASS_IN, true});
  // Only SRV, TXT, A and AAAA go into the authority section, each with the cache-flush bit
  // cleared.
  for (auto r : records(pub, iface)) {
    if (r.type == wire::TYPE_SRV || r.type == wire::TYPE_TXT || r.type == wire::TYPE_A ||
        r.type == wire::TYPE_AAAA) {
      r.cache_flush = false;
      m.authorities.push_back(std::move(r));
    }
  }
  return m;
}

std::vector<ScheduledSend> Responder::tick(TimePoint now, const std::vector<Interface>& ifaces) {
  std::vector<ScheduledSend> out;
  for (auto& p : pubs_) {
    // Loops so an overdue publication can take several steps in one tick.
    while (p.state != PublishState::Established && p.next <= now) {
      if (p.state == PublishState::Probing) {
        if (p.sent < timing::PROBE_COUNT) {
          // With no interfaces the probe count still advances, though nothing is sent.
          for (const auto& iface : ifaces) out.push_back({iface.index, probe(p, iface), false});
          ++p.sent;
          p.next = now + timing::PROBE_INTERVAL;
        } else {
          // §8.3: after the last probe's 250 ms passed unchallenged, announce.
          p.state = PublishState::Announcing;
          p.sent = 0;
        }
        continue;
      }
      // Checked before sending, so exactly ANNOUNCE_COUNT announcements go out.
      if (p.sent >= timing::ANNOUNCE_COUNT) {
        p.state = PublishState::Established;
        break;
      }
      for (const auto& iface : ifaces) {
        wire::Message m;
        m.flags = wire::FLAG_RESPONSE | wire::FLAG_AUTHORITATIVE;
        for (auto& r : records(p, iface)) {
          if (r.type == wire::TYPE_NSEC)
            m.additionals.push_back(std::move(r));
          else
            m.answers.push_back(std::move(r));
        }
        out.push_back({iface.index, std::move(m), true});
      }
      // The gap doubles after each announcement: 1x, then 2x, then 4x ANNOUNCE_FIRST_INTERVAL, as
      // sent goes 0, 1, 2.
      p.next = now + timing::ANNOUNCE_FIRST_INTERVAL * (1 << p.sent);
      ++p.sent;
    }
  }
  return out;
}

std::optional<TimePoint> Responder::next_wakeup() const {
  std::optional<TimePoint> next;
  for (const auto& p : pubs_) {
    // Established publications need no wakeup.
    if (p.state != PublishState::Established && (!next || p.next < *next)) next = p.next;
  }
  return next;
}

AnswerPlan Responder::answer(const wire::Message& query, const Interface& iface,
                             const asio::ip::udp::endpoint& source) const {
  AnswerPlan plan;
  // Any source port other than 5353 makes the asker legacy, and every answer then goes unicast.
  plan.legacy = source.port() != MDNS_PORT;
  const KnownAnswers known = known_answers(query.answers);
  for (const auto& q : query.questions) {
    bool unicast = plan.legacy || q.unicast_response;
    auto& answers = unicast ? plan.unicast : plan.multicast;
    auto& additional = unicast ? plan.unicast_additional : plan.multicast_additional;
    bool matched = false;
    std::vector<Record> nsecs;
    for (const auto& p : pubs_) {
      if (!is_live(p)) continue;
      auto recs = records(p, iface);
      bool owned_name = wire::same_name(q.name, p.host) || wire::same_name(q.name, p.fullname);
      for (const auto& r : recs) {
        // NSECs for the asked name are collected but used only if no record matched the question.
        if (owned_name && r.type == wire::TYPE_NSEC && wire::same_name(r.name, q.name)) {
          nsecs.push_back(r);
        }
        if (r.type == wire::TYPE_NSEC || !answers_question(r, q)) continue;
        matched = true;
        // matched is set before suppression, so a question fully covered by known answers gets no
        // NSEC either.
        if (suppressed_by_known_answer(r, known)) continue;
        if (!contains(answers, r)) answers.push_back(r);
        // RFC 6763 §12: with a PTR the SRV, TXT and addresses; with an SRV the addresses.
        for (const auto& extra : recs) {
          bool wanted = false;
          // A PTR on the service type brings in every non-PTR record of the publication, NSECs
          // included. The meta PTR brings in nothing.
          if (r.type == wire::TYPE_PTR && wire::same_name(r.name, p.type)) {
            wanted = extra.type != wire::TYPE_PTR;
          } else if (r.type == wire::TYPE_SRV) {
            // An SRV brings in every record on the host name: A, AAAA and the host NSEC.
            wanted = wire::same_name(extra.name, p.host);
          }
          if (wanted && !contains(additional, extra)) additional.push_back(extra);
        }
      }
    }
    // A name we own asked for a type none of our services has: assert that it does not exist
    // with our NSEC as the answer (§6.1), so that the asker need not wait and ask again.
    if (!matched) {
      for (const auto& r : nsecs) {
        if (!contains(answers, r) && !suppressed_by_known_answer(r, known)) answers.push_back(r);
      }
    }
  }
  auto drop_repeats = [](std::vector<Record>& extra, const std::vector<Record>& answers,
                         const KnownAnswers& known) {
    std::erase_if(extra, [&](const Record& r) {
      // Removes additionals that already appear as answers or are covered by a known answer.
      return contains(answers, r) || suppressed_by_known_answer(r, known);
    });
  };
  drop_repeats(plan.multicast_additional, plan.multicast, known);
  drop_repeats(plan.unicast_additional, plan.unicast, known);
  // No additionals are sent without answers.
  if (plan.multicast.empty()) plan.multicast_additional.clear();
  if (plan.unicast.empty()) plan.unicast_additional.clear();
  // Any shared-type record among the multicast answers delays the whole multicast part.
  plan.delay_multicast = std::any_of(plan.multicast.begin(), plan.multicast.end(), [](const Record& r) {
    return !wire::is_unique_type(r.type);
  });
  if (plan.legacy) {
    // §6.7: legacy resolvers get no cache-flush bit and short TTLs.
    for (auto* list : {&plan.unicast, &plan.unicast_additional}) {
      for (auto& r : *list) {
        r.cache_flush = false;
        // TTLs above TTL_LEGACY_MAX are cut down to it; lower ones are kept.
        r.ttl = std::min(r.ttl, timing::TTL_LEGACY_MAX);
      }
    }
  }
  return plan;
}

std::vector<std::string> Responder::conflicts(const wire::Message& message,
                                              const std::vector<Interface>& ifaces) const {
  std::vector<std::string> names;
  std::vector<const std::vector<Record>*> sections;
  // Responses are checked in answers and additionals; queries, meaning probes, only in
  // authorities.
  if (message.is_response()) {
    sections = {&message.answers, &message.additionals};
  } else {
    sections = {&message.authorities};
  }
  for (const auto& p : pubs_) {
    std::set<std::string> ours;
    Interface none;
    for (const auto& iface : ifaces) {
      for (const auto& r : records(p, iface)) ours.insert(wire::record_key(r));
    }
    // Records are also built for an empty Interface, so a peer repeating that form of our records
    // is not taken as a conflict.
    for (const auto& r : records(p, none)) ours.insert(wire::record_key(r));
    for (const auto* section : sections) {
      for (const auto& r : *section) {
        bool ours_name = wire::same_name(r.name, p.fullname) || wire::same_name(r.name, p.host);
        bool unique_type = r.type == wire::TYPE_SRV || r.type == wire::TYPE_TXT ||
                           r.type == wire::TYPE_A || r.type == wire::TYPE_AAAA;
        // Only SRV, TXT, A and AAAA on our names count. A record whose key equals one of ours is
        // agreement, not conflict.
        if (!ours_name || !unique_type || ours.count(wire::record_key(r))) continue;
        std::string text = wire::name_to_text(r.name);
        // Each conflicting name is reported once, in text form, even if several of its records
        // differ.
        if (std::find(names.begin(), names.end(), text) == names.end()) names.push_back(text);
      }
    }
  }
  return names;
}

}  // namespace mdns
