// Wire format: round trips, a table of good and hostile packets, and a randomised run over random
// and mutated packets that must neither crash, over-read nor hang.
#include <gtest/gtest.h>

#include <random>

#include "mdns/wire.hpp"

namespace mdns::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

Name n(std::string_view text) { return name_from_text(text).value(); }

Message sample_response() {
  Message m;
  m.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE;
  Name type = n("_korimbel._tcp.local.");
  Name full = type;
  full.insert(full.begin(), "Korimbel-PC.with.dots");
  m.answers.push_back({type, TYPE_PTR, CLASS_IN, false, 4500, Ptr{full}});
  m.answers.push_back({full, TYPE_SRV, CLASS_IN, true, 120, Srv{0, 0, 15201, n("PC.local.")}});
  m.answers.push_back({full, TYPE_TXT, CLASS_IN, true, 4500, Txt{{"a=1", ""}}});
  m.additionals.push_back(
      {n("PC.local."), TYPE_A, CLASS_IN, true, 120, A{asio::ip::make_address_v4("10.0.0.7")}});
  m.additionals.push_back({n("PC.local."), TYPE_AAAA, CLASS_IN, true, 120,
                           Aaaa{asio::ip::make_address_v6("fd00::7")}});
  m.additionals.push_back(
      {n("PC.local."), TYPE_NSEC, CLASS_IN, true, 120, Nsec{n("PC.local."), {TYPE_A, TYPE_AAAA}}});
  m.additionals.push_back({n("x.local."), 99, CLASS_IN, false, 5, Raw{{1, 2, 3}}});
  return m;
}

TEST(MdnsWire, RoundTripKeepsEveryRecordAndCompresses) {
  Message m = sample_response();
  m.questions.push_back({n("_korimbel._tcp.local."), TYPE_PTR, CLASS_IN, true});
  Bytes bytes = encode(m);
  ASSERT_FALSE(bytes.empty());
  auto back = parse(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  // The repeated "_korimbel._tcp.local." and "PC.local." must be pointers, not copies.
  std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(text.find("_korimbel"), text.rfind("_korimbel"));
}

TEST(MdnsWire, EmptyTxtIsWrittenAsOneZeroByte) {
  Message m;
  m.answers.push_back({n("a.local."), TYPE_TXT, CLASS_IN, true, 10, Txt{}});
  Bytes b = encode(m);
  ASSERT_GE(b.size(), 3u);
  EXPECT_EQ((Bytes{b.end() - 3, b.end()}), (Bytes{0, 1, 0}));  // rdlength 1, one empty string
}

TEST(MdnsWire, LabelAndStringLimitsAreExact) {
  EXPECT_TRUE(name_from_text(std::string(63, 'a') + ".local."));
  EXPECT_FALSE(name_from_text(std::string(64, 'a') + ".local."));
  EXPECT_FALSE(name_from_text("a..local."));
  std::string long_name;
  for (int i = 0; i < 4; ++i) long_name += std::string(63, 'b') + ".";
  EXPECT_FALSE(name_from_text(long_name));  // 4 * 64 + 1 = 257 > 255
  Message m;
  m.answers.push_back({n("a.local."), TYPE_TXT, CLASS_IN, true, 10, Txt{{std::string(255, 'x')}}});
  EXPECT_FALSE(encode(m).empty());
  m.answers[0].data = Txt{{std::string(256, 'x')}};
  EXPECT_TRUE(encode(m).empty());
}

Bytes header(std::uint16_t qd, std::uint16_t an, std::uint16_t ns = 0, std::uint16_t ar = 0,
             std::uint16_t flags = 0x8400) {
  return {0, 0, std::uint8_t(flags >> 8), std::uint8_t(flags), 0, std::uint8_t(qd), 0,
          std::uint8_t(an), 0, std::uint8_t(ns), 0, std::uint8_t(ar)};
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
const Bytes LOCAL_A = {1, 'a', 5, 'l', 'o', 'c', 'a', 'l', 0};  // a.local. at offset 12
const Bytes A_TAIL = {0, 1, 0, 1, 0, 0, 0, 120, 0, 4, 10, 0, 0, 1};

// What becomes of a packet: kept whole, kept without its one unreadable record, or dropped.
enum class Outcome { Kept, RecordSkipped, Dropped };

struct Case {
  const char* what;
  Bytes packet;
  Outcome outcome;
};

TEST(MdnsWire, GoodAndHostilePacketsTable) {
  Bytes label64 = {64};
  label64.insert(label64.end(), 64, 'x');
  label64.push_back(0);
  Bytes long_name;
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(60);
    long_name.insert(long_name.end(), 60, 'y');
  }
  long_name.push_back(0);
  using enum Outcome;
  std::vector<Case> cases = {
      {"plain A record", cat({header(0, 1), LOCAL_A, A_TAIL}), Kept},
      {"pointer back to an earlier name",
       cat({header(0, 2), LOCAL_A, A_TAIL, {0xC0, 12}, A_TAIL}), Kept},
      {"empty packet", {}, Dropped},
      {"header cut short", {0, 0, 0x84, 0}, Dropped},
      {"record cut in rdata", cat({header(0, 1), LOCAL_A, Bytes(A_TAIL.begin(), A_TAIL.end() - 2)}),
       Dropped},
      {"answer count lies", cat({header(0, 3), LOCAL_A, A_TAIL}), Dropped},
      {"huge counts, tiny packet", cat({header(0xFF, 0xFF, 0xFF, 0xFF)}), Dropped},
      {"pointer to itself", cat({header(0, 1), {0xC0, 12}, A_TAIL}), Dropped},
      {"pointer forward", cat({header(0, 1), {0xC0, 14}, LOCAL_A, A_TAIL}), Dropped},
      {"two-pointer loop",
       cat({header(0, 2), {1, 'a', 0xC0, 16}, A_TAIL, {1, 'b', 0xC0, 12}, A_TAIL}), Dropped},
      {"pointer beyond the packet", cat({header(0, 1), {0xC3, 0xFF}, A_TAIL}), Dropped},
      {"label over 63 bytes", cat({header(0, 1), label64, A_TAIL}), Dropped},
      {"name over 255 bytes", cat({header(0, 1), long_name, A_TAIL}), Dropped},
      {"reserved label type", cat({header(0, 1), {0x40, 'a', 0}, A_TAIL}), Dropped},
      {"question cut short", cat({header(1, 0, 0, 0, 0), LOCAL_A, {0, 12}}), Dropped},
      // The rdata of these cannot be read, but each record's length still frames it.
      {"A with 3-byte rdata", cat({header(0, 1), LOCAL_A, {0, 1, 0, 1, 0, 0, 0, 1, 0, 3, 1, 2, 3}}),
       RecordSkipped},
      {"TXT string runs past rdata",
       cat({header(0, 1), LOCAL_A, {0, 16, 0, 1, 0, 0, 0, 1, 0, 2, 5, 'x'}}), RecordSkipped},
      {"SRV target runs past rdata",
       cat({header(0, 1), LOCAL_A, {0, 33, 0, 1, 0, 0, 0, 1, 0, 7, 0, 0, 0, 0, 0, 80, 1}, {'z', 0}}),
       RecordSkipped},
      {"PTR rdata longer than its name",
       cat({header(0, 1), LOCAL_A, {0, 12, 0, 1, 0, 0, 0, 1, 0, 3, 0xC0, 12, 9}}), RecordSkipped},
      {"PTR target pointing forward",
       cat({header(0, 1), LOCAL_A, {0, 12, 0, 1, 0, 0, 0, 1, 0, 2, 0xC0, 40}}), RecordSkipped},
      {"NSEC bitmap of length 0",
       cat({header(0, 1), LOCAL_A, {0, 47, 0, 1, 0, 0, 0, 1, 0, 4, 0xC0, 12, 0, 0}}), RecordSkipped},
      {"NSEC bitmap over 32 bytes",
       cat({header(0, 1), LOCAL_A, {0, 47, 0, 1, 0, 0, 0, 1, 0, 4, 0xC0, 12, 0, 33}}), RecordSkipped},
      {"good NSEC", cat({header(0, 1), LOCAL_A, {0, 47, 0, 1, 0, 0, 0, 1, 0, 5, 0xC0, 12, 0, 1, 0x40}}),
       Kept},
  };
  for (const auto& c : cases) {
    std::string why;
    std::vector<SkippedRecord> skipped;
    auto m = parse(c.packet, &why, &skipped);
    EXPECT_EQ(m.has_value(), c.outcome != Dropped) << c.what << " (" << why << ")";
    if (c.outcome == Dropped) {
      EXPECT_FALSE(why.empty()) << c.what;
      continue;
    }
    if (!m) continue;
    const std::size_t counted = c.packet[7];  // the header's answer count
    EXPECT_EQ(m->answers.size(), c.outcome == Kept ? counted : counted - 1) << c.what;
    ASSERT_EQ(skipped.size(), c.outcome == RecordSkipped ? 1u : 0u) << c.what;
    if (c.outcome == RecordSkipped) {
      EXPECT_EQ(name_to_text(skipped[0].name), "a.local.") << c.what;
      EXPECT_FALSE(skipped[0].why.empty()) << c.what;
    }
  }
  auto nsec = parse(cases.back().packet);
  ASSERT_TRUE(nsec);
  EXPECT_EQ(std::get<Nsec>(nsec->answers[0].data).types, (std::vector<std::uint16_t>{TYPE_A}));
}

// python-zeroconf 0.47.3 writes NSEC records with a zero-length bitmap. The records that travel
// with one must still count, and a broken frame after them must still drop the datagram.
TEST(MdnsWire, UnreadableRecordIsSkippedAndItsNeighboursKept) {
  // rdata exactly as python-zeroconf 0.47.3 sent it: next name = pointer to offset 0x3e, then a
  // bitmap window 0 of length 0.
  const Bytes ZC_NSEC_RDATA = {0xc0, 0x3e, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x08};
  Name type = n("_korimbel._tcp.local.");
  Name full = n("zc-peer._korimbel._tcp.local.");
  // A 28-byte host label puts the owner of the second record, the instance name, at offset 0x3e.
  Name host = n("zeroconf-host-with-long-name.local.");
  ASSERT_EQ(host[0].size(), 28u);
  Message m;
  m.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE;
  m.answers = {
      {host, TYPE_A, CLASS_IN, true, 120, A{asio::ip::make_address_v4("10.77.0.4")}},
      {full, TYPE_SRV, CLASS_IN, true, 120, Srv{0, 0, 15302, host}},
      {full, TYPE_NSEC, CLASS_IN, true, 120, Raw{ZC_NSEC_RDATA}},
      {full, TYPE_TXT, CLASS_IN, true, 4500, Txt{{"a=1"}}},
      {type, TYPE_PTR, CLASS_IN, false, 4500, Ptr{full}},
  };
  Bytes bytes = encode(m);
  ASSERT_GT(bytes.size(), 0x3eu + 8);
  ASSERT_EQ(bytes[0x3e], 7);  // the pointer of the NSEC rdata lands on "zc-peer"
  ASSERT_EQ(std::string(bytes.begin() + 0x3f, bytes.begin() + 0x46), "zc-peer");

  std::string why;
  std::vector<SkippedRecord> skipped;
  auto got = parse(bytes, &why, &skipped);
  ASSERT_TRUE(got) << why;
  std::vector<std::uint16_t> types;
  for (const auto& r : got->answers) types.push_back(r.type);
  EXPECT_EQ(types, (std::vector<std::uint16_t>{TYPE_A, TYPE_SRV, TYPE_TXT, TYPE_PTR}));
  EXPECT_EQ(got->answers[1], m.answers[1]);
  EXPECT_EQ(got->answers[3], m.answers[4]);
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].type, TYPE_NSEC);
  EXPECT_EQ(name_to_text(skipped[0].name), "zc-peer._korimbel._tcp.local.");
  EXPECT_EQ(skipped[0].why, "NSEC bitmap length");

  // The same datagram with one more record whose rdlength runs past the end: dropped whole.
  Bytes broken = bytes;
  broken[7] = static_cast<std::uint8_t>(broken[7] + 1);  // one more answer
  broken.insert(broken.end(), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 120, 0, 4, 10, 0});
  why.clear();
  EXPECT_FALSE(parse(broken, &why));
  EXPECT_EQ(why, "rdata truncated");
}

TEST(MdnsWire, SplitKeepsEveryKnownAnswerAndMarksTruncation) {
  Message q;
  q.questions.push_back({n("_korimbel._tcp.local."), TYPE_PTR});
  for (int i = 0; i < 60; ++i) {
    Name target = n("_korimbel._tcp.local.");
    target.insert(target.begin(), "instance-number-" + std::to_string(i));
    q.answers.push_back({n("_korimbel._tcp.local."), TYPE_PTR, CLASS_IN, false, 4000, Ptr{target}});
  }
  auto packets = encode_split(q, 512);
  ASSERT_GT(packets.size(), 1u);
  std::size_t answers = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    ASSERT_LE(packets[i].size(), 512u);
    auto m = parse(packets[i]);
    ASSERT_TRUE(m);
    EXPECT_EQ((m->flags & FLAG_TRUNCATED) != 0, i + 1 < packets.size());
    EXPECT_EQ(m->questions.size(), i == 0 ? 1u : 0u);
    answers += m->answers.size();
  }
  EXPECT_EQ(answers, q.answers.size());
}

// Random bytes and mutations of valid packets (bit flips, truncation, pointer splices, count
// changes) must always come back as a message or a rejection; what parses must parse again the
// same after re-encoding.
TEST(MdnsWire, RandomAndMutatedPacketsNeverCrash) {
  std::mt19937 rng(12345);
  Bytes seed = encode(sample_response());
  std::size_t parsed = 0;
  for (int round = 0; round < 100000; ++round) {
    Bytes p;
    if (round % 4 == 0) {
      p.resize(rng() % 300);
      for (auto& b : p) b = static_cast<std::uint8_t>(rng());
    } else {
      p = seed;
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) {
        std::size_t at = rng() % p.size();
        switch (rng() % 4) {
          case 0: p[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
          case 1: p.resize(at); break;
          case 2:
            if (at + 1 < p.size()) {
              p[at] = static_cast<std::uint8_t>(0xC0 | (rng() % 2));
              p[at + 1] = static_cast<std::uint8_t>(rng());
            }
            break;
          case 3: if (p.size() > 11) p[5 + 2 * (rng() % 4)] = static_cast<std::uint8_t>(rng()); break;
        }
        if (p.empty()) break;
      }
    }
    auto m = parse(p);
    if (!m) continue;
    ++parsed;
    Bytes again = encode(*m);
    if (again.empty()) continue;  // e.g. a TXT string the parser allows but we never write
    auto m2 = parse(again);
    ASSERT_TRUE(m2) << "round " << round;
    EXPECT_EQ(*m2, *m) << "round " << round;
  }
  EXPECT_GT(parsed, 0u);
}

}  // namespace
}  // namespace mdns::wire
