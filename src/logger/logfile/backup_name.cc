/*
 * Takes log file paths apart and turns backup times into name text and back. SplitName gives the
 * directory, prefix and extension around the time stamp, which FormatBackupTime writes and
 * ParseBackupTime reads in one fixed layout. Text that does not fit the layout gives no time,
 * while a time beyond the clock's range is moved to the nearest end. Nothing here touches the file
 * system.
 */
#include "logger/logfile/backup_name.h"

#include <fmt/format.h>

#include <ctime>

#include "common/time_format.h"

namespace tovo_mg::logfile {

// Repeated slashes before the name are dropped: "/var/log//a.log" gives "/var/log". When only
// slashes are left, as in "/a.log", the root stays.
std::string DirOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  size_t end = slash;
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return "/";
  return std::string(path.substr(0, end));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  // DirOf gives "." for a bare name, so joining the two gives that name back without "./".
  if (dir == ".") return std::string(name);
  std::string path(dir);
  if (!path.ends_with('/')) path += '/';
  path += name;
  return path;
}

NameParts SplitName(std::string_view path) {
  NameParts parts;
  parts.dir = DirOf(path);
  std::string_view base = path;
  if (const size_t slash = base.rfind('/'); slash != std::string_view::npos) {
    base.remove_prefix(slash + 1);
  }
  // Only the last dot counts: "logs/app.tar.gz" gives the prefix "app.tar-" and the extension
  // ".gz".
  const size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    parts.ext = std::string(base.substr(dot));
    base = base.substr(0, dot);
  }
  parts.prefix = std::string(base) + "-";
  return parts;
}

std::string FormatBackupTime(TimePoint time, bool local) {
  return common::FormatMillisTime(time, local, 'T', '-');
}

namespace {

// Reads `width` decimal digits at `pos`; -1 when any is not a digit.
int Digits(std::string_view text, size_t pos, size_t width) {
  // The caller must make sure that pos + width lies within the text, as there is no bounds check.
  int value = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<TimePoint> ParseBackupTime(std::string_view text) {
  // 0123456789012345678901 2
  // 2025-03-09T14-05-31.042
  constexpr std::string_view kShape = "0000-00-00T00-00-00.000";
  if (text.size() != kShape.size()) return std::nullopt;
  // Checks the separators only; Digits checks the places marked '0'.
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] != '0' && text[i] != kShape[i]) return std::nullopt;
  }
  const int year = Digits(text, 0, 4);
  const int month = Digits(text, 5, 2);
  const int day = Digits(text, 8, 2);
  const int hour = Digits(text, 11, 2);
  const int minute = Digits(text, 14, 2);
  const int second = Digits(text, 17, 2);
  const int millis = Digits(text, 20, 3);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 ||
      millis < 0) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // ok() refuses dates such as February 30 or month 0. A leap second, 60, is refused too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  // In milliseconds the whole layout's range fits; the clock's nanoseconds
  // cover only about 1678 to 2262, so names beyond that stand at its ends.
  const int64_t days_since_epoch = std::chrono::sys_days(date).time_since_epoch().count();
  // The fields are counted as if in UTC, whichever zone the name was written in. For example,
  // 1970-01-02T00-00-01.500 gives 86401500.
  const int64_t ms =
      (((days_since_epoch * 24 + hour) * 60 + minute) * 60 + second) * 1000 + millis;
  return ClampedFromMillis(ms);
}

TimePoint ClampedFromMillis(int64_t ms) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const int64_t lo =
      duration_cast<milliseconds>(TimePoint::min().time_since_epoch()).count();
  const int64_t hi =
      duration_cast<milliseconds>(TimePoint::max().time_since_epoch()).count();
  // The comparison is made in milliseconds because converting a far-off year to nanoseconds first
  // would overflow.
  if (ms <= lo) return TimePoint::min();
  if (ms >= hi) return TimePoint::max();
  return TimePoint(milliseconds(ms));
}

}  // namespace tovo_mg::logfile
