// Logger set-up: per-target spdlog loggers sharing one standard-error sink, with levels from a
// filter text in the usual "level,target=level" directive form.
#include "logging.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include "utf8.hpp"

namespace korimbel::logging {

namespace {

// The level in capitals, left-aligned in five columns.
class UpperLevel final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    static constexpr std::string_view names[] = {"TRACE", "DEBUG", "INFO ", "WARN ",
                                                 "ERROR", "ERROR", "OFF  "};
    auto name = names[static_cast<int>(msg.level)];
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<UpperLevel>();
  }
};

bool is_control_byte(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The code point of a valid sequence of two or more bytes.
char32_t code_point(std::string_view text, std::size_t at, std::size_t length) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[at + k])); };
  if (length == 2) return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
  if (length == 3) return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
  return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
}

// Characters beyond C0 and DEL that a reader of the log must not meet raw: the C1 controls, the
// line and paragraph separators (a line break to many viewers) and the marks, embeddings,
// overrides and isolates that reorder the text around them.
bool is_escaped_character(char32_t c) {
  return (c >= 0x80 && c < 0xA0) || c == 0x061C || c == 0x200E || c == 0x200F ||
         c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Only lead bytes 0xC2, 0xD8 and 0xE2 start such a character: a cheap test before decoding.
bool may_be_escaped(unsigned char lead) { return lead == 0xC2 || lead == 0xD8 || lead == 0xE2; }

// Whether escape_control would change `text`: the common case costs one scan and no copy.
bool needs_escape(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (is_control_byte(c)) return true;
    if (c < 0x80) continue;
    auto seq = next_utf8(text, i);
    if (!seq.valid) return true;
    if (may_be_escaped(c) && is_escaped_character(code_point(text, i, seq.length))) return true;
    i += seq.length - 1;
  }
  return false;
}

// Escapes every message before its sinks see it, so that no call site has to.
class EscapingLogger final : public spdlog::logger {
 public:
  using spdlog::logger::logger;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    if (!needs_escape(payload)) return spdlog::logger::sink_it_(msg);
    const std::string escaped = escape_control(payload);
    spdlog::details::log_msg copy(msg);
    copy.payload = spdlog::string_view_t(escaped.data(), escaped.size());
    spdlog::logger::sink_it_(copy);
  }
};

struct Settings {
  std::mutex mutex;
  std::string filter = "info";
  spdlog::sink_ptr sink;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Settings& settings() {
  static Settings* s = new Settings();  // outlives every static destructor that may still log
  return *s;
}

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  f->add_flag<UpperLevel>('*').set_pattern("[%Y-%m-%dT%H:%M:%SZ %^%*%$ %n] %v");
  return f;
}

spdlog::sink_ptr make_stderr_sink(ColorStyle style) { return console_sink(stderr, style); }

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  std::string t(text);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  if (t == "off") return spdlog::level::off;
  if (t == "error") return spdlog::level::err;
  if (t == "warn") return spdlog::level::warn;
  if (t == "info") return spdlog::level::info;
  if (t == "debug") return spdlog::level::debug;
  if (t == "trace") return spdlog::level::trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::shared_ptr<spdlog::logger> make_logger(Settings& s, std::string_view target) {
  auto lg = std::make_shared<EscapingLogger>(std::string(target), s.sink);
  lg->set_level(level_for(s.filter, target));
  lg->flush_on(spdlog::level::trace);
  return lg;
}

}  // namespace

spdlog::sink_ptr console_sink(std::FILE* target, ColorStyle style) {
  auto mode = style == ColorStyle::always  ? spdlog::color_mode::always
              : style == ColorStyle::never ? spdlog::color_mode::never
                                           : spdlog::color_mode::automatic;
  // Automatic colour means: only when the target is a terminal.
  return std::make_shared<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>>(target, mode);
}

std::string escape_control(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (is_control_byte(c)) {
      switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 0x0F];
      }
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    auto seq = next_utf8(text, i);
    if (!seq.valid) {
      // A stray byte in 0x80..0x9F is a C1 control to a terminal that reads 8-bit codes.
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0x0F];
      ++i;
      continue;
    }
    const char32_t cp = may_be_escaped(c) ? code_point(text, i, seq.length) : 0;
    if (is_escaped_character(cp)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else {
      out.append(text.substr(i, seq.length));
    }
    i += seq.length;
  }
  return out;
}

std::string two_decimals(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return fmt::format("{:.2f}", value);
}

ColorStyle parse_style(const char* value) {
  if (value == nullptr) return ColorStyle::automatic;
  std::string_view v(value);
  if (v == "always") return ColorStyle::always;
  if (v == "never") return ColorStyle::never;
  return ColorStyle::automatic;
}

spdlog::level::level_enum level_for(std::string_view filter, std::string_view target) {
  // Directives are "level" (the default for every target) or "target=level" / "target" (all
  // levels for that target and below it); the longest matching target wins. Unknown levels are
  // ignored. Without any matching directive nothing passes; a filter without any valid directive
  // (empty, say) lets errors through.
  bool any = false;
  std::optional<spdlog::level::level_enum> fallback;
  std::size_t best_len = 0;
  std::optional<spdlog::level::level_enum> best;
  while (!filter.empty()) {
    auto comma = filter.find(',');
    auto item = trim(filter.substr(0, comma));
    filter = comma == std::string_view::npos ? std::string_view{} : filter.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    std::string_view name = trim(item.substr(0, eq));
    std::optional<spdlog::level::level_enum> level;
    if (eq == std::string_view::npos) {
      level = parse_level(name);
      if (level) {
        fallback = level;
        any = true;
        continue;
      }
      level = spdlog::level::trace;  // a bare target enables everything for it
    } else {
      level = parse_level(trim(item.substr(eq + 1)));
      if (!level) continue;
    }
    any = true;
    if (target.substr(0, name.size()) == name && (!best || name.size() >= best_len)) {
      best = level;
      best_len = name.size();
    }
  }
  if (best) return *best;
  if (!any) return spdlog::level::err;
  return fallback.value_or(spdlog::level::off);
}

void init(std::string_view filter, ColorStyle style, spdlog::sink_ptr sink) {
  auto& s = settings();
  std::lock_guard lock(s.mutex);
  s.filter = std::string(filter);
  s.sink = sink ? std::move(sink) : make_stderr_sink(style);
  s.sink->set_formatter(make_formatter());
  for (auto& [target, lg] : s.loggers) {
    lg->sinks().assign(1, s.sink);
    lg->set_level(level_for(s.filter, target));
  }
}

void init_from_env() {
  const char* filter = std::getenv(FILTER_VAR);
  init(filter ? filter : "info", parse_style(std::getenv(STYLE_VAR)));
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& s = settings();
  std::lock_guard lock(s.mutex);
  if (auto it = s.loggers.find(target); it != s.loggers.end()) return it->second;
  if (!s.sink) {
    s.sink = make_stderr_sink(ColorStyle::automatic);
    s.sink->set_formatter(make_formatter());
  }
  auto lg = make_logger(s, target);
  s.loggers.emplace(std::string(target), lg);
  return lg;
}

}  // namespace korimbel::logging
