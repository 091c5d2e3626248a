// The JSON writer. Its text form is fixed byte for byte, which no general library writes, so it is
// a few small functions over std::to_chars.
#include "json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace korimbel {

void write_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  // Read as unsigned so that bytes of 0x80 and above reach the default branch and are copied as
  // they are; UTF-8 passes through unchecked.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void write_json_u64(std::string& out, std::uint64_t value) {
  // 24 bytes hold the 20 digits of the largest 64-bit value, so the conversion cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void write_json_f64(std::string& out, double value) {
  // NaN and the infinities have no JSON form and become null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The sign comes from the sign bit, so negative zero writes "-0.0".
  if (std::signbit(value)) out.push_back('-');
  value = std::fabs(value);
  if (value == 0.0) {
    out += "0.0";
    return;
  }
  // The shortest round-trip digits, in the form d[.ddd]e±XX.
  char buf[32];
  // With a format but no precision, to_chars gives the shortest digits that read back to the same
  // value, for example "1.2345e+03" for 1234.5.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  // The dot is dropped from the mantissa: for 1234.5, digits is "12345", exp is 3 and n is 5.
  int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  auto n = static_cast<int>(digits.size());

  // Exponents from -5 to 15 are written out in plain decimal form.
  if (exp >= -5 && exp <= 15) {
    if (exp >= 0) {
      // Every digit lies before the point: 100.0 comes as "1e+02", so "1" takes two zeros and ".0"
      // to make "100.0".
      if (n <= exp + 1) {
        out += digits;
        out.append(static_cast<std::size_t>(exp + 1 - n), '0');
        out += ".0";
      } else {
        // Otherwise the point goes after exp + 1 digits: 1234.5 becomes "1234" "." "5".
        out.append(digits, 0, static_cast<std::size_t>(exp + 1));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(exp + 1));
      }
    } else {
      // A negative exponent puts -exp - 1 zeros after "0.": 0.00012 comes as "1.2e-04" and is
      // written "0." "000" "12".
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    }
    return;
  }
  // Outside that range the form stays scientific with an unpadded exponent: 1e16 becomes "1e+16"
  // and 1.5e-7 becomes "1.5e-7".
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  write_json_u64(out, static_cast<std::uint64_t>(exp < 0 ? -exp : exp));
}

namespace {

// Writes `"key":` with the separator that precedes every member but the first.
void key(std::string& out, std::string_view name, bool first = false) {
  if (!first) out.push_back(',');
  write_json_string(out, name);
  out.push_back(':');
}

// Writes `items` as a JSON array, each element through `write_one`, with commas only between
// elements; an empty vector gives "[]".
template <class T, class F>
void array(std::string& out, const std::vector<T>& items, F write_one) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    write_one(out, items[i]);
  }
  out.push_back(']');
}

}  // namespace

// Keys appear in this fixed order, and port is written as an unsigned integer.
void peer_to_json(std::string& out, const Peer& p) {
  out.push_back('{');
  key(out, "id", true);
  write_json_string(out, p.id);
  key(out, "name");
  write_json_string(out, p.name);
  key(out, "ip");
  write_json_string(out, p.ip);
  key(out, "port");
  write_json_u64(out, p.port);
  out.push_back('}');
}

// The float fields go through write_json_f64, so a non-finite measure appears as null.
void test_result_to_json(std::string& out, const TestResult& r) {
  out.push_back('{');
  key(out, "id", true);
  write_json_string(out, r.id);
  key(out, "timestamp");
  write_json_string(out, r.timestamp);
  key(out, "remote_name");
  write_json_string(out, r.remote_name);
  key(out, "remote_ip");
  write_json_string(out, r.remote_ip);
  key(out, "upload_mbps");
  write_json_f64(out, r.upload_mbps);
  key(out, "download_mbps");
  write_json_f64(out, r.download_mbps);
  key(out, "duration_secs");
  write_json_u64(out, r.duration_secs);
  key(out, "latency_min_ms");
  write_json_f64(out, r.latency_min_ms);
  key(out, "latency_avg_ms");
  write_json_f64(out, r.latency_avg_ms);
  key(out, "latency_max_ms");
  write_json_f64(out, r.latency_max_ms);
  key(out, "latency_jitter_ms");
  write_json_f64(out, r.latency_jitter_ms);
  out.push_back('}');
}

void test_progress_to_json(std::string& out, const TestProgress& p) {
  out.push_back('{');
  key(out, "phase", true);
  write_json_string(out, p.phase);
  key(out, "elapsed_ms");
  write_json_u64(out, p.elapsed_ms);
  key(out, "current_mbps");
  write_json_f64(out, p.current_mbps);
  out.push_back('}');
}

void peers_to_json(std::string& out, const std::vector<Peer>& peers) {
  array(out, peers, peer_to_json);
}

void test_results_to_json(std::string& out, const std::vector<TestResult>& results) {
  array(out, results, test_result_to_json);
}

std::string json_string(std::string_view text) {
  std::string out;
  // Two bytes for the quotes; escapes may still grow the text past this.
  out.reserve(text.size() + 2);
  write_json_string(out, text);
  return out;
}

std::string to_json(const Peer& peer) {
  std::string out;
  peer_to_json(out, peer);
  return out;
}

std::string to_json(const TestResult& result) {
  std::string out;
  test_result_to_json(out, result);
  return out;
}

std::string to_json(const TestProgress& progress) {
  std::string out;
  test_progress_to_json(out, progress);
  return out;
}

}  // namespace korimbel
