#pragma once

// Naming of log backups: the parts of the log file's path they are named
// from, and the time stamp in their names. Pure functions apart from reading
// the process's time zone; safe to call from several threads.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovo_mg::logfile {

using TimePoint = std::chrono::system_clock::time_point;

// For "../logs/tovo-mg-exporter.log": dir "../logs", prefix
// "tovo-mg-exporter-", ext ".log". A backup is named prefix, time, ext.
struct NameParts {
  std::string dir;     // "." when the path names no directory
  std::string prefix;  // the base name less its extension, then "-"
  std::string ext;     // from the base name's last "."; empty without one
};

NameParts SplitName(std::string_view path);

// The directory part of `path`: "." without a "/", "/" for a file at the
// root.
std::string DirOf(std::string_view path);

// `name` inside `dir`, without a "./" in front for the working directory.
std::string JoinPath(std::string_view dir, std::string_view name);

// "2025-03-09T14-05-31.042": UTC, or the process's local time when `local`;
// the milliseconds are truncated. No colons, so the name is a valid file name
// everywhere.
std::string FormatBackupTime(TimePoint time, bool local);

// Reads exactly the layout above, as UTC, with every field in range; any
// other text gives nothing.
std::optional<TimePoint> ParseBackupTime(std::string_view text);

// Milliseconds since the epoch as a time point, saturating at the ends of the
// clock's range instead of overflowing.
TimePoint ClampedFromMillis(int64_t ms);

}  // namespace tovo_mg::logfile
