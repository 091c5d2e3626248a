// DNS message parsing and building for multicast DNS. Every read is bounds-checked against the
// datagram; compression pointers may only point before the segment being read, which rules out
// loops without any visited-set bookkeeping.
#include "mdns/wire.hpp"

#include <algorithm>
#include <unordered_map>

namespace mdns::wire {

namespace {

// Bounds the label count of every name on both read and write, in addition to the wire length
// bound.
constexpr std::size_t MAX_LABELS = 128;
// These minimum sizes let parse reject header counts that cannot possibly fit in the datagram.
constexpr std::size_t MIN_QUESTION_SIZE = 5;  // root name, type, class
constexpr std::size_t MIN_RECORD_SIZE = 11;   // root name, type, class, ttl, rdlength
constexpr std::uint16_t MAX_COMPRESSION_OFFSET = 0x3FFF;

// Only ASCII A-Z are folded; every other byte, including non-ASCII, compares as it is.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// One length byte and the bytes of each label, plus the root zero byte; ["a","local"] gives 1 + 2
// + 6 = 9.
std::size_t wire_length(const Name& name) {
  std::size_t n = 1;
  for (const auto& label : name) n += label.size() + 1;
  return n;
}

// Sequential reader over one datagram; every read returns false on failure and leaves a reason in
// why().
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  // Only the first reason is kept, so the cause reported is the earliest failure rather than one
  // that followed from it.
  bool fail(const char* why) {
    if (why_.empty()) why_ = why;
    return false;
  }
  const std::string& why() const { return why_; }
  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }

  bool u8(std::uint8_t& out) {
    if (remaining() < 1) return fail("truncated");
    out = data_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& out) {
    if (remaining() < 2) return fail("truncated");
    out = static_cast<std::uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& out) {
    if (remaining() < 4) return fail("truncated");
    out = static_cast<std::uint32_t>(data_[pos_]) << 24 | static_cast<std::uint32_t>(data_[pos_ + 1]) << 16 |
          static_cast<std::uint32_t>(data_[pos_ + 2]) << 8 | static_cast<std::uint32_t>(data_[pos_ + 3]);
    pos_ += 4;
    return true;
  }
  bool bytes(std::size_t n, std::vector<std::uint8_t>& out) {
    if (remaining() < n) return fail("truncated");
    out.assign(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
               data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return true;
  }

  // Reads a possibly compressed name. `limit` bounds the uncompressed part in place (rdata end).
  bool name(Name& out, std::size_t limit) {
    out.clear();
    // cursor follows the name through jumps, while pos_ moves only over the in-place part: to just
    // after the first pointer, or past the zero byte when there is no jump.
    std::size_t cursor = pos_;
    std::size_t segment_start = pos_;
    // Starts at 1 for the root zero byte, so total counts exactly like wire_length.
    std::size_t total = 1;
    bool jumped = false;
    for (;;) {
      // Until the first jump the bytes must stay below limit (the rdata end); after it only the
      // datagram bounds apply, since the target lies elsewhere in the packet.
      if (cursor >= data_.size() || (!jumped && cursor >= limit)) return fail("truncated name");
      std::uint8_t len = data_[cursor];
      if ((len & 0xC0) == 0xC0) {
        if (cursor + 1 >= data_.size() || (!jumped && cursor + 1 >= limit)) {
          return fail("truncated name");
        }
        // The offset is the low 14 bits of the two bytes: C0 0C points to offset 12.
        std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | data_[cursor + 1];
        if (!jumped) pos_ = cursor + 2;
        // Each jump must land before the segment it leaves, so the chain strictly descends.
        if (target >= segment_start) return fail("compression pointer not backwards");
        jumped = true;
        cursor = target;
        segment_start = target;
        continue;
      }
      // Top bits 01 and 10 mark label types this reader does not handle.
      if ((len & 0xC0) != 0) return fail("reserved label type");
      if (len == 0) {
        if (!jumped) pos_ = cursor + 1;
        return true;
      }
      if (len > MAX_LABEL) return fail("label too long");
      total += len + 1u;
      if (total > MAX_NAME_WIRE) return fail("name too long");
      if (out.size() >= MAX_LABELS) return fail("too many labels");
      std::size_t end = cursor + 1 + len;
      if (end > data_.size() || (!jumped && end > limit)) return fail("truncated label");
      // Label bytes are kept raw, so a label may contain dots or any other byte.
      out.emplace_back(reinterpret_cast<const char*>(data_.data() + cursor + 1), len);
      cursor = end;
    }
  }

  bool question(Question& q) {
    std::uint16_t klass = 0;
    if (!name(q.name, data_.size()) || !u16(q.type) || !u16(klass)) return false;
    // In a question the class top bit is the unicast-response request; it is split off so klass
    // holds the plain class.
    q.unicast_response = (klass & CLASS_TOP_BIT) != 0;
    q.klass = klass & static_cast<std::uint16_t>(~CLASS_TOP_BIT);
    return true;
  }

  enum class Got { record, unreadable, malformed };

  // A record whose frame (name, fixed fields, rdlength within the packet) is sound but whose rdata
  // cannot be read is `unreadable`: the cursor is then past it and `why()` says what was wrong with
  // it. Anything else wrong leaves the rest of the packet without a trustworthy frame: `malformed`.
  Got record(Record& r) {
    std::uint16_t klass = 0;
    std::uint16_t rdlength = 0;
    // A failure in the owner name or fixed fields leaves no rdlength to skip by, so the rest of
    // the packet cannot be framed.
    if (!name(r.name, data_.size()) || !u16(r.type) || !u16(klass) || !u32(r.ttl) || !u16(rdlength)) {
      return Got::malformed;
    }
    r.cache_flush = (klass & CLASS_TOP_BIT) != 0;
    r.klass = klass & static_cast<std::uint16_t>(~CLASS_TOP_BIT);
    // An rdlength running past the datagram cannot be skipped either, so this too is malformed
    // rather than unreadable.
    if (remaining() < rdlength) {
      fail("rdata truncated");
      return Got::malformed;
    }
    std::size_t end = pos_ + rdlength;
    bool read = rdata(r, end);
    // Rdata that parses but uses fewer bytes than rdlength, such as a PTR with bytes after its
    // target name, is unreadable.
    if (read && pos_ != end) read = fail("rdata length mismatch");
    if (!read) {
      // Whatever the rdata reader consumed, the cursor moves to the framed end so the next record
      // starts in the right place.
      pos_ = end;
      return Got::unreadable;
    }
    return Got::record;
  }

  // parse calls this after each unreadable record; without it fail would keep the old reason and
  // every later skipped record would report it.
  void forget_fault() { why_.clear(); }

 private:
  bool rdata(Record& r, std::size_t end) {
    switch (r.type) {
      case TYPE_PTR: {
        Ptr p;
        // The target is bounded by the rdata end, though a compression pointer inside it may still
        // reach any earlier part of the packet.
        if (!name(p.target, end)) return false;
        r.data = std::move(p);
        return true;
      }
      case TYPE_SRV: {
        Srv s;
        // The three 16-bit fields need 6 bytes; the target name is then bounded by name itself.
        if (end - pos_ < 6) return fail("SRV too short");
        if (!u16(s.priority) || !u16(s.weight) || !u16(s.port) || !name(s.target, end)) return false;
        r.data = std::move(s);
        return true;
      }
      case TYPE_TXT: {
        Txt t;
        while (pos_ < end) {
          // Each string is a length byte and that many bytes; rdata 03 'a' '=' 'b' gives the
          // single string "a=b".
          std::uint8_t len = data_[pos_++];
          if (end - pos_ < len) return fail("TXT string overruns rdata");
          t.strings.emplace_back(reinterpret_cast<const char*>(data_.data() + pos_), len);
          pos_ += len;
        }
        // An empty TXT rdata means the same as one empty string (RFC 6763 §6.1); keep one form.
        if (t.strings.empty()) t.strings.emplace_back();
        r.data = std::move(t);
        return true;
      }
      case TYPE_A: {
        if (end - pos_ != 4) return fail("A length");
        asio::ip::address_v4::bytes_type b;
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), 4, b.begin());
        pos_ += 4;
        r.data = A{asio::ip::address_v4(b)};
        return true;
      }
      case TYPE_AAAA: {
        if (end - pos_ != 16) return fail("AAAA length");
        asio::ip::address_v6::bytes_type b;
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), 16, b.begin());
        pos_ += 16;
        r.data = Aaaa{asio::ip::address_v6(b)};
        return true;
      }
      case TYPE_NSEC: {
        Nsec n;
        if (!name(n.next, end)) return false;
        // Starting at -1 accepts window 0 first; after that windows must strictly increase.
        int last_window = -1;
        while (pos_ < end) {
          if (end - pos_ < 2) return fail("NSEC bitmap truncated");
          std::uint8_t window = data_[pos_];
          std::uint8_t len = data_[pos_ + 1];
          pos_ += 2;
          // A window bitmap holds 1 to 32 bytes, covering the 256 types of the window.
          if (len == 0 || len > 32 || end - pos_ < len) return fail("NSEC bitmap length");
          if (window <= last_window) return fail("NSEC windows out of order");
          last_window = window;
          for (std::size_t i = 0; i < len; ++i) {
            for (int bit = 0; bit < 8; ++bit) {
              if (data_[pos_ + i] & (0x80 >> bit)) {
                // Bit 0 is the most significant: window 0, byte 0, mask 0x40 gives type 1; window
                // 0, byte 4, mask 0x40 gives type 33.
                n.types.push_back(static_cast<std::uint16_t>(window * 256 + i * 8 + bit));
              }
            }
          }
          pos_ += len;
        }
        r.data = std::move(n);
        return true;
      }
      default: {
        Raw raw;
        // Types without a decoder keep their rdata bytes so they can be written back unchanged.
        if (!bytes(end - pos_, raw.bytes)) return false;
        r.data = std::move(raw);
        return true;
      }
    }
  }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::string why_;
};

// Appends big-endian fields to out and remembers where each name suffix was written, keyed
// case-insensitively, so later names can point at it.
class Writer {
 public:
  std::vector<std::uint8_t> out;

  void u8(std::uint8_t v) { out.push_back(v); }
  void u16(std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  // Overwrites two bytes in place; used to backpatch rdlength and the header flags and counts.
  void put16(std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v >> 8);
    out[at + 1] = static_cast<std::uint8_t>(v);
  }

  // For each suffix from label i, a suffix already written becomes a pointer and ends the name;
  // otherwise its offset is recorded and the label written. "b.local" after "a.local" writes 01
  // 'b' and then a pointer to "local".
  bool name(const Name& name, bool compress = true) {
    // Invalid names are refused before any byte is written, so a failure here leaves out
    // unchanged.
    if (!name_is_valid(name)) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      std::string key = suffix_key(name, i);
      if (compress) {
        auto it = offsets_.find(key);
        if (it != offsets_.end()) {
          u16(static_cast<std::uint16_t>(0xC000 | it->second));
          return true;
        }
        // A pointer holds only 14 bits, so suffixes starting beyond that offset are written but
        // never recorded.
        if (out.size() <= MAX_COMPRESSION_OFFSET) {
          offsets_.emplace(std::move(key), static_cast<std::uint16_t>(out.size()));
        }
      }
      u8(static_cast<std::uint8_t>(name[i].size()));
      out.insert(out.end(), name[i].begin(), name[i].end());
    }
    // Reached only when no suffix matched; the root name writes just this zero byte.
    u8(0);
    return true;
  }

  bool question(const Question& q) {
    if (!name(q.name)) return false;
    u16(q.type);
    u16(static_cast<std::uint16_t>(q.klass | (q.unicast_response ? CLASS_TOP_BIT : 0)));
    return true;
  }

  bool record(const Record& r) {
    if (!name(r.name)) return false;
    u16(r.type);
    u16(static_cast<std::uint16_t>(r.klass | (r.cache_flush ? CLASS_TOP_BIT : 0)));
    u32(r.ttl);
    // rdlength is unknown until the rdata is written, so a zero placeholder is backpatched below.
    std::size_t len_at = out.size();
    u16(0);
    std::size_t start = out.size();
    bool ok = std::visit([this](const auto& d) { return rdata(d); }, r.data);
    // Bytes already appended stay in out on failure; encode then returns nothing and encode_split
    // rolls them back.
    if (!ok || out.size() - start > 0xFFFF) return false;
    put16(len_at, static_cast<std::uint16_t>(out.size() - start));
    return true;
  }

  // Undoes everything written after `size`, compression entries included.
  void rollback(std::size_t size) {
    out.resize(size);
    // Entries at or past size would point into discarded bytes, so later names would point at
    // whatever is written there next.
    std::erase_if(offsets_, [size](const auto& e) { return e.second >= size; });
  }

 private:
  // Each label is prefixed by its length, so "a.bc" and "ab.c" give different keys.
  static std::string suffix_key(const Name& name, std::size_t from) {
    std::string key;
    for (std::size_t i = from; i < name.size(); ++i) {
      key.push_back(static_cast<char>(name[i].size()));
      for (char c : name[i]) key.push_back(fold(c));
    }
    return key;
  }

  bool rdata(const Raw& d) {
    out.insert(out.end(), d.bytes.begin(), d.bytes.end());
    return true;
  }
  bool rdata(const Ptr& d) { return name(d.target); }
  bool rdata(const Srv& d) {
    u16(d.priority);
    u16(d.weight);
    u16(d.port);
    return name(d.target);
  }
  bool rdata(const Txt& d) {
    // An empty list is written as one zero-length string, the same form the reader produces for
    // empty rdata.
    if (d.strings.empty()) {
      u8(0);  // a TXT record is never empty (RFC 6763 §6.1)
      return true;
    }
    for (const auto& s : d.strings) {
      if (s.size() > MAX_CHARACTER_STRING) return false;
      u8(static_cast<std::uint8_t>(s.size()));
      out.insert(out.end(), s.begin(), s.end());
    }
    return true;
  }
  bool rdata(const A& d) {
    auto b = d.address.to_bytes();
    out.insert(out.end(), b.begin(), b.end());
    return true;
  }
  bool rdata(const Aaaa& d) {
    auto b = d.address.to_bytes();
    out.insert(out.end(), b.begin(), b.end());
    return true;
  }
  bool rdata(const Nsec& d) {
    // The next-name of NSEC is written uncompressed, which every reader accepts (RFC 4034 §6.2).
    if (!name(d.next, false)) return false;
    // Sorting and removing duplicates makes windows come out in ascending order, which the reader
    // requires.
    std::vector<std::uint16_t> types = d.types;
    std::sort(types.begin(), types.end());
    types.erase(std::unique(types.begin(), types.end()), types.end());
    std::size_t i = 0;
    while (i < types.size()) {
      std::uint8_t window = static_cast<std::uint8_t>(types[i] >> 8);
      std::uint8_t bitmap[32] = {};
      std::size_t len = 0;
      for (; i < types.size() && (types[i] >> 8) == window; ++i) {
        std::size_t low = types[i] & 0xFF;
        bitmap[low / 8] |= static_cast<std::uint8_t>(0x80 >> (low % 8));
        // Types ascend within a window, so len ends at the byte of the largest; types 1 and 33 use
        // bytes 0 and 4, giving len 5.
        len = low / 8 + 1;
      }
      u8(window);
      u8(static_cast<std::uint8_t>(len));
      out.insert(out.end(), bitmap, bitmap + len);
    }
    return true;
  }

  std::unordered_map<std::string, std::uint16_t> offsets_;
};

// Counts are cast to 16 bits here; encode checks the real sizes separately and encode_split
// backpatches its own.
void write_header(Writer& w, const Message& m, std::size_t qd, std::size_t an, std::size_t ns,
                  std::size_t ar) {
  w.u16(m.id);
  w.u16(m.flags);
  w.u16(static_cast<std::uint16_t>(qd));
  w.u16(static_cast<std::uint16_t>(an));
  w.u16(static_cast<std::uint16_t>(ns));
  w.u16(static_cast<std::uint16_t>(ar));
}

}  // namespace

// Labels are joined without escaping, each followed by a dot; the root name is ".".
std::string name_to_text(const Name& name) {
  if (name.empty()) return ".";
  std::string text;
  for (const auto& label : name) {
    text += label;
    text += '.';
  }
  return text;
}

std::optional<Name> name_from_text(std::string_view text) {
  // Empty text and "." both mean the root; a trailing dot is optional, and an empty label, as in
  // "a..b" or ".a", makes the text invalid.
  if (text == "." || text.empty()) return Name{};
  if (text.back() == '.') text.remove_suffix(1);
  Name name;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    std::string_view label = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty()) return std::nullopt;
    name.emplace_back(label);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!name_is_valid(name)) return std::nullopt;
  return name;
}

// Lowercased text form, usable as a map key that ignores case.
std::string name_key(const Name& name) {
  std::string key = name_to_text(name);
  for (char& c : key) c = fold(c);
  return key;
}

// Compares label by label, so names with the same text but different label boundaries differ.
bool same_name(const Name& a, const Name& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (std::size_t j = 0; j < a[i].size(); ++j) {
      if (fold(a[i][j]) != fold(b[i][j])) return false;
    }
  }
  return true;
}

bool name_is_valid(const Name& name) {
  if (name.size() > MAX_LABELS || wire_length(name) > MAX_NAME_WIRE) return false;
  return std::all_of(name.begin(), name.end(),
                     [](const std::string& l) { return !l.empty() && l.size() <= MAX_LABEL; });
}

std::optional<Message> parse(std::span<const std::uint8_t> packet, std::string* why,
                             std::vector<SkippedRecord>* skipped) {
  Reader r(packet);
  Message m;
  std::uint16_t qd = 0, an = 0, ns = 0, ar = 0;
  auto failed = [&]() -> std::optional<Message> {
    if (why) *why = r.why().empty() ? "malformed" : r.why();
    return std::nullopt;
  };
  if (!r.u16(m.id) || !r.u16(m.flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar)) {
    return failed();
  }
  // Counts that cannot fit into the rest of the datagram are a lie; check before reserving.
  std::size_t least = qd * MIN_QUESTION_SIZE + (std::size_t{an} + ns + ar) * MIN_RECORD_SIZE;
  // Counted in size_t, so 16-bit counts cannot overflow; qd 1 and an 2 need at least 5 + 22 = 27
  // bytes after the header.
  if (least > r.remaining()) {
    r.fail("counts exceed packet");
    return failed();
  }
  m.questions.resize(qd);
  for (auto& q : m.questions) {
    if (!r.question(q)) return failed();
  }
  // Sections are read in wire order, each with the count from its header field.
  for (auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    std::uint16_t count = section == &m.answers ? an : section == &m.authorities ? ns : ar;
    section->reserve(count);
    for (std::uint16_t i = 0; i < count; ++i) {
      Record rec;
      switch (r.record(rec)) {
        case Reader::Got::record:
          section->push_back(std::move(rec));
          break;
        case Reader::Got::unreadable:
          // Its length still frames it, so the records around it are as good as ever.
          if (skipped) skipped->push_back({std::move(rec.name), rec.type, r.why()});
          r.forget_fault();
          break;
        case Reader::Got::malformed:
          return failed();
      }
    }
  }
  return m;
}

// Any count above 16 bits, or any question or record that cannot be encoded, yields an empty
// vector.
std::vector<std::uint8_t> encode(const Message& m) {
  Writer w;
  write_header(w, m, m.questions.size(), m.answers.size(), m.authorities.size(),
               m.additionals.size());
  if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF || m.authorities.size() > 0xFFFF ||
      m.additionals.size() > 0xFFFF) {
    return {};
  }
  for (const auto& q : m.questions) {
    if (!w.question(q)) return {};
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& rec : *section) {
      if (!w.record(rec)) return {};
    }
  }
  return std::move(w.out);
}

// The first datagram carries the questions and authorities that fit; answers continue across
// datagrams, and additionals go only into the datagram where the answers run out.
std::vector<std::vector<std::uint8_t>> encode_split(const Message& m, std::size_t max_size) {
  std::vector<std::vector<std::uint8_t>> packets;
  std::size_t next_answer = 0;
  bool first = true;
  while (first || next_answer < m.answers.size()) {
    Writer w;
    write_header(w, m, 0, 0, 0, 0);
    std::size_t qd = 0, an = 0, ns = 0, ar = 0;
    auto add = [&](auto&& write) {
      std::size_t before = w.out.size();
      // An item that fails to encode or pushes the datagram past max_size is rolled back,
      // compression entries included, and reported as not added.
      if (write() && w.out.size() <= max_size) return true;
      w.rollback(before);
      return false;
    };
    if (first) {
      for (const auto& q : m.questions) {
        if (add([&] { return w.question(q); })) ++qd;
      }
    }
    while (next_answer < m.answers.size()) {
      if (add([&] { return w.record(m.answers[next_answer]); })) {
        ++an;
        ++next_answer;
      } else if (an == 0 && qd == 0) {
        ++next_answer;  // too big even for an empty datagram: it can never be sent
      } else {
        break;
      }
    }
    if (first) {
      for (const auto& rec : m.authorities) {
        if (add([&] { return w.record(rec); })) ++ns;
      }
    }
    if (next_answer >= m.answers.size()) {
      for (const auto& rec : m.additionals) {
        if (add([&] { return w.record(rec); })) ++ar;
      }
    }
    std::uint16_t flags = m.flags;
    // Only a query split across datagrams gets the truncated flag, telling the receiver more of it
    // follows; responses never do.
    if (!m.is_response() && next_answer < m.answers.size()) flags |= FLAG_TRUNCATED;
    // The header was written with zero counts; flags sit at byte 2 and the four counts at bytes 4,
    // 6, 8 and 10.
    w.put16(2, flags);
    w.put16(4, static_cast<std::uint16_t>(qd));
    w.put16(6, static_cast<std::uint16_t>(an));
    w.put16(8, static_cast<std::uint16_t>(ns));
    w.put16(10, static_cast<std::uint16_t>(ar));
    // A datagram with nothing in it is not emitted, so an empty message gives no packets.
    if (qd + an + ns + ar > 0) packets.push_back(std::move(w.out));
    first = false;
  }
  return packets;
}

namespace {
// Counts record_key calls per thread; record_key_count reads it.
thread_local std::size_t record_keys_computed = 0;
}

std::size_t record_key_count() { return record_keys_computed; }

// Two records get the same key when they differ only in TTL, cache-flush bit or name case: an A
// record with TTL 120 and its TTL 0 goodbye share one key.
std::string record_key(const Record& r) {
  ++record_keys_computed;
  Record bare = r;
  bare.ttl = 0;
  bare.cache_flush = false;
  // Fold names inside the rdata as well so that case differences do not make two records.
  auto fold_name = [](Name& n) {
    for (auto& l : n)
      for (char& c : l) c = fold(c);
  };
  fold_name(bare.name);
  if (auto* p = std::get_if<Ptr>(&bare.data)) fold_name(p->target);
  if (auto* s = std::get_if<Srv>(&bare.data)) fold_name(s->target);
  if (auto* n = std::get_if<Nsec>(&bare.data)) fold_name(n->next);
  // A fresh writer per key means compression depends only on this record's own names, never on
  // other records.
  Writer w;
  w.record(bare);
  return std::string(w.out.begin(), w.out.end());
}

// PTR is the only shared type here; every other type is treated as unique.
bool is_unique_type(std::uint16_t type) { return type != TYPE_PTR; }

std::vector<std::pair<std::string, std::string>> txt_pairs(const Txt& txt) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& s : txt.strings) {
    // Empty strings are skipped, a string without '=' becomes a key with empty value, and a string
    // starting with '=' has no key and is dropped.
    if (s.empty()) continue;
    auto eq = s.find('=');
    if (eq == std::string::npos) {
      pairs.emplace_back(s, "");
    } else if (eq > 0) {
      pairs.emplace_back(s.substr(0, eq), s.substr(eq + 1));
    }
  }
  return pairs;
}

}  // namespace mdns::wire
