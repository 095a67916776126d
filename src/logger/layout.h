#pragma once

// The human-readable line of one log entry, built from its parts. Pure
// functions apart from reading the process's time zone; safe to call from
// several threads at once.

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "logger/level.h"

namespace tovo_mg::logger {

using Field = std::pair<std::string, std::string>;

// The lower-case name a level is matched by ("trace" ... "panic").
std::string_view LevelName(Level level);

// "[ERR]" and friends; a name that is no level gives "[???]".
std::string_view LevelToken(std::string_view level_name);

// With colour off, `text` unchanged. With colour on, `text` wrapped in the
// terminal escape for `code`; bold puts the escape for code 1 in front and
// doubles the reset at the end.
std::string Colorize(bool color, std::string_view text, int code, bool bold);

// "2025-03-09 14:05:31.042" in the process's local time zone; the
// milliseconds are truncated, never rounded.
std::string FormatTimestamp(std::chrono::system_clock::time_point time);

// A field value as it shows after "=": verbatim when it is empty or made only
// of printable ASCII other than space, '"' and '\\'; otherwise double-quoted
// with escapes.
std::string QuoteValue(std::string_view value);

// The most of a message or field value a line shows, in bytes before
// escaping. Values come from peers (the manager's error texts, a client's
// path); a line must stay far below what the log file takes in one write,
// and one bad answer must not rotate the log.
inline constexpr size_t kMaxValueBytes = 4096;

// `text` cut at kMaxValueBytes (at a UTF-8 character boundary when it is
// valid there) with "…(N bytes left out)" after it, N counting the bytes cut
// off; shorter texts unchanged.
std::string CutValue(std::string_view text);

// The whole line, line feed included: timestamp, level token, message in
// parentheses, then the fields ("error" first, the rest by name in byte
// order). The message and every value are cut as CutValue does, so a line
// holds at most about 16 KiB for each of them, whatever the caller passes.
// Invalid UTF-8 in the message, names and values turns into U+FFFD;
// the names level, time, message and caller are the entry's own and never
// show; of a name given twice only the value given last shows.
std::string FormatLine(std::chrono::system_clock::time_point time,
                       std::string_view level_name, std::string_view message,
                       std::span<const Field> fields, bool color);

}  // namespace tovo_mg::logger
