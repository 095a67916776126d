/*
 * Builds the text of one log entry from its time, level name, message and fields. FormatLine cuts
 * each long text, repairs its UTF-8, quotes field values that need it and only then adds colour,
 * so neither cutting nor quoting ever meets an escape sequence. Levels are looked up by name in
 * one constant table that holds their token and colour. Nothing is kept between calls.
 */
#include "logger/layout.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <map>

#include "common/quote.h"
#include "common/time_format.h"
#include "common/utf8.h"

namespace tovo_mg::logger {
namespace {

struct LevelStyle {
  std::string_view name;
  std::string_view token;
  int code;
  bool bold;
};

// The order must follow the Level enum, because LevelName uses the enum value as an index here,
// while StyleOf searches by name.
constexpr std::array<LevelStyle, 7> kLevels = {{
    {"trace", "[TRC]", 35, false},
    {"debug", "[DBG]", 33, false},
    {"info", "[INF]", 32, false},
    {"warn", "[WRN]", 31, false},
    {"error", "[ERR]", 31, true},
    {"fatal", "[FTL]", 31, true},
    {"panic", "[PNC]", 31, true},
}};
constexpr LevelStyle kUnknownLevel = {"", "[???]", 1, true};

// The match is exact, so "ERROR" gets the unknown style. The reference points to a constant with
// static lifetime and stays valid.
const LevelStyle& StyleOf(std::string_view level_name) {
  for (const auto& s : kLevels) {
    if (s.name == level_name) return s;
  }
  return kUnknownLevel;
}

constexpr std::string_view kErrorField = "error";

bool IsReserved(std::string_view name) {
  return name == "level" || name == "time" || name == "message" || name == "caller";
}

bool NeedsQuoting(std::string_view value) {
  for (char ch : value) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed. Space is 0x20
    // and so falls below the lower bound.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c > 0x7E || c == '"' || c == '\\') return true;
  }
  return false;
}

}  // namespace

std::string CutValue(std::string_view text) {
  if (text.size() <= kMaxValueBytes) return std::string(text);
  size_t keep = kMaxValueBytes;
  // Back off over continuation bytes so that a valid character is not split
  // into replacement marks; at most three, as a UTF-8 character has four.
  for (int i = 0;
       i < 3 && keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80;
       ++i) {
    // With 4095 ASCII bytes, a two-byte character and "bcd", byte 4096 is a continuation byte;
    // keep drops to 4095 and the note counts 4100 - 4095 = 5 bytes.
    --keep;
  }
  return fmt::format("{}\u2026({} bytes left out)", text.substr(0, keep),
                     text.size() - keep);
}

std::string_view LevelName(Level level) {
  const auto i = static_cast<size_t>(level);
  return i < kLevels.size() ? kLevels[i].name : std::string_view();
}

std::string_view LevelToken(std::string_view level_name) {
  return StyleOf(level_name).token;
}

std::string Colorize(bool color, std::string_view text, int code, bool bold) {
  if (!color) return std::string(text);
  std::string out;
  if (bold) out += "\x1b[1m";
  out += fmt::format("\x1b[{}m", code);
  out += text;
  out += "\x1b[0m";
  if (bold) out += "\x1b[0m";
  return out;
}

std::string FormatTimestamp(std::chrono::system_clock::time_point time) {
  return common::FormatMillisTime(time, /*local=*/true, ' ', ':');
}

std::string QuoteValue(std::string_view value) {
  if (!NeedsQuoting(value)) return std::string(value);
  return common::Quote(value);
}

std::string FormatLine(std::chrono::system_clock::time_point time,
                       std::string_view level_name, std::string_view message,
                       std::span<const Field> fields, bool color) {
  // Later values replace earlier ones; the map also gives the byte order of
  // the names (std::string compares its chars as unsigned).
  std::map<std::string, std::string> by_name;
  for (const auto& [name, value] : fields) {
    std::string repaired = common::RepairUtf8(name);
    // Tested after the repair, on the name as the line would show it.
    if (IsReserved(repaired)) continue;
    // Cutting first keeps the repair from running over megabytes of input. Names are repaired but
    // not cut.
    by_name.insert_or_assign(std::move(repaired), common::RepairUtf8(CutValue(value)));
  }

  const LevelStyle& level = StyleOf(level_name);
  std::string line = Colorize(color, FormatTimestamp(time), 90, false);
  line += ' ';
  line += Colorize(color, level.token, level.code, level.bold);
  // The caller part is always empty and so adds neither text nor a space.
  line += " (";
  // The message is not quoted, so a line feed inside it reaches the output.
  line += Colorize(color, common::RepairUtf8(CutValue(message)), 37, true);
  line += ')';

  const std::string equals = Colorize(color, "=", 1, true);
  if (auto it = by_name.find(std::string(kErrorField)); it != by_name.end()) {
    line += ' ';
    line += Colorize(color, it->first, 31, false);
    line += equals;
    line += Colorize(color, QuoteValue(it->second), 31, true);
  }
  for (const auto& [name, value] : by_name) {
    // Already written ahead of the others.
    if (name == kErrorField) continue;
    line += ' ';
    line += Colorize(color, name, 36, false);
    line += equals;
    line += Colorize(color, QuoteValue(value), 37, false);
  }
  line += '\n';
  return line;
}

}  // namespace tovo_mg::logger
