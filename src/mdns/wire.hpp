// DNS message format as multicast DNS uses it (RFC 1035, RFC 6762 §18): parsing of untrusted packets
// and building of outgoing ones. Knows neither time nor sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

namespace mdns::wire {

inline constexpr std::uint16_t TYPE_A = 1;
inline constexpr std::uint16_t TYPE_PTR = 12;
inline constexpr std::uint16_t TYPE_TXT = 16;
inline constexpr std::uint16_t TYPE_AAAA = 28;
inline constexpr std::uint16_t TYPE_SRV = 33;
inline constexpr std::uint16_t TYPE_NSEC = 47;
inline constexpr std::uint16_t TYPE_ANY = 255;
inline constexpr std::uint16_t CLASS_IN = 1;
// The top bit of the class: "unicast response" in questions, "cache flush" in records (§18.12/13).
inline constexpr std::uint16_t CLASS_TOP_BIT = 0x8000;

inline constexpr std::uint16_t FLAG_RESPONSE = 0x8000;
inline constexpr std::uint16_t FLAG_AUTHORITATIVE = 0x0400;
inline constexpr std::uint16_t FLAG_TRUNCATED = 0x0200;

inline constexpr std::size_t MAX_LABEL = 63;
inline constexpr std::size_t MAX_NAME_WIRE = 255;  // label bytes, length bytes and the root byte
inline constexpr std::size_t MAX_CHARACTER_STRING = 255;
inline constexpr std::size_t HEADER_SIZE = 12;

// A domain name as its labels; a label may hold any byte, dots included.
using Name = std::vector<std::string>;

// Labels joined by dots with a trailing dot ("a.b.local."); the root is ".".
std::string name_to_text(const Name& name);
// Splits on dots; accepts a missing trailing dot; rejects empty labels and names over the limits.
std::optional<Name> name_from_text(std::string_view text);
// The case-folded text form, for comparing and indexing names (§16: ASCII case-insensitive).
std::string name_key(const Name& name);
bool same_name(const Name& a, const Name& b);
// Whether the labels fit the wire limits.
bool name_is_valid(const Name& name);

struct Ptr {
  Name target;
  bool operator==(const Ptr&) const = default;
};
struct Srv {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  Name target;
  bool operator==(const Srv&) const = default;
};
struct Txt {
  std::vector<std::string> strings;
  bool operator==(const Txt&) const = default;
};
struct A {
  asio::ip::address_v4 address;
  bool operator==(const A&) const = default;
};
struct Aaaa {
  asio::ip::address_v6 address;
  bool operator==(const Aaaa&) const = default;
};
struct Nsec {
  Name next;
  std::vector<std::uint16_t> types;  // ascending
  bool operator==(const Nsec&) const = default;
};
struct Raw {
  std::vector<std::uint8_t> bytes;
  bool operator==(const Raw&) const = default;
};
using Rdata = std::variant<Raw, Ptr, Srv, Txt, A, Aaaa, Nsec>;

struct Question {
  Name name;
  std::uint16_t type = TYPE_ANY;
  std::uint16_t klass = CLASS_IN;
  bool unicast_response = false;
  bool operator==(const Question&) const = default;
};

struct Record {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = CLASS_IN;
  bool cache_flush = false;
  std::uint32_t ttl = 0;
  Rdata data;
  bool operator==(const Record&) const = default;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;
  bool is_response() const { return (flags & FLAG_RESPONSE) != 0; }
  bool operator==(const Message&) const = default;
};

// A record left out of a parsed message because its rdata could not be read.
struct SkippedRecord {
  Name name;
  std::uint16_t type = 0;
  std::string why;
};

// Parses one datagram. A malformed frame (truncation, a compression pointer that does not point
// strictly backwards, an overlong label or name, counts larger than the packet can hold, an
// rdlength past the end) rejects the whole packet; `why` then names the fault. A record whose
// rdata cannot be read (a bad name inside it, a wrong length for its type, a broken NSEC bitmap)
// is skipped by its rdlength and listed in `skipped`; the rest of the packet is kept.
std::optional<Message> parse(std::span<const std::uint8_t> packet, std::string* why = nullptr,
                             std::vector<SkippedRecord>* skipped = nullptr);

// Builds one datagram with name compression. Empty when a name or string breaks the limits.
std::vector<std::uint8_t> encode(const Message& message);

// Builds as many datagrams of at most `max_size` bytes as the message needs. Questions and
// authorities go into the first; answers continue in further datagrams (a query marks every one
// but the last as truncated, §7.2); additionals that do not fit are left out.
std::vector<std::vector<std::uint8_t>> encode_split(const Message& message, std::size_t max_size);

// A key that is equal for two records exactly when they hold the same data for the same name,
// type and class (names compared case-insensitively).
std::string record_key(const Record& record);
// How many record keys the calling thread has computed: the work a packet costs, for tests.
std::size_t record_key_count();

// Whether the record type is one that a single host owns (SRV, TXT, A, AAAA, NSEC) as opposed to a
// shared one (PTR).
bool is_unique_type(std::uint16_t type);

// TXT strings as key/value pairs ("k=v", a bare "k" gives an empty value; empty strings skipped).
std::vector<std::pair<std::string, std::string>> txt_pairs(const Txt& txt);

}  // namespace mdns::wire
