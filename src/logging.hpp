// The process-wide logger: one spdlog logger per target (a module path such as
// "korimbel_lib::server"), filtered and coloured from two environment variables.
//
//   KORIMBEL_LOG        filter: "info" (default), a bare level, or directives such as
//                       "warn,korimbel_lib::server=debug" (the longest matching target prefix wins)
//   KORIMBEL_LOG_STYLE  "always", "never", anything else: colour only when stderr is a terminal
//
// Line layout: "[2026-01-02T03:04:05Z INFO  korimbel_lib::server] message", standard error only.
// Every message is one line whatever it carries: the loggers escape control characters (see
// escape_control) before any sink sees the text.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace korimbel::logging {

inline constexpr const char* FILTER_VAR = "KORIMBEL_LOG";
inline constexpr const char* STYLE_VAR = "KORIMBEL_LOG_STYLE";

enum class ColorStyle { automatic, always, never };

// Reads both variables and installs the logger. Called first thing at start-up; later calls replace
// the settings of every logger already made.
void init_from_env();
// The same with explicit settings (tests). `sink` replaces standard error when given.
void init(std::string_view filter, ColorStyle style, spdlog::sink_ptr sink = nullptr);

ColorStyle parse_style(const char* value);
// The console sink that init() installs, writing to `target` (standard error in the program).
spdlog::sink_ptr console_sink(std::FILE* target, ColorStyle style);
// The level that `filter` lets through for `target`: spdlog::level::off when nothing passes.
spdlog::level::level_enum level_for(std::string_view filter, std::string_view target);

// `text` with every control character written out as an escape, so that text from outside (peer
// names, command lines, error texts) can neither break a record into two nor reach the terminal as
// a control sequence, nor reorder what a viewer shows: "\t", "\n", "\r"; other C0 characters and
// DEL as "\x1b"; C1 characters, the line and paragraph separators U+2028 and U+2029 and the
// bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) as "\u{85}",
// "\u{2028}"; a byte that is not part of valid UTF-8 as "\xff". Everything else is kept.
std::string escape_control(std::string_view text);

// A float with two decimals as log records print it: "941.25", "NaN", "inf", "-inf".
std::string two_decimals(double value);

// The logger of one target, made on first use with the current settings.
std::shared_ptr<spdlog::logger> get(std::string_view target);

}  // namespace korimbel::logging
