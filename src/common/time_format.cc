/*
 * Splits a time point into whole seconds and leftover milliseconds, breaks the seconds into
 * calendar fields and prints both with the given separators.
 */
#include "common/time_format.h"

#include <fmt/format.h>

#include <ctime>

namespace tovo_mg::common {

std::string FormatMillisTime(std::chrono::system_clock::time_point time, bool local,
                             char date_sep, char time_sep) {
  using std::chrono::floor;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // Flooring, unlike a cast toward zero, keeps the remainder from going negative: 1 ms before the
  // epoch gives second -1 and 999 ms.
  const auto secs = floor<seconds>(time);
  const auto millis = floor<milliseconds>(time) - floor<milliseconds>(secs);
  const std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  if (local) {
    localtime_r(&t, &tm);
  } else {
    gmtime_r(&t, &tm);
  }
  return fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}{}{:02d}{}{:02d}.{:03d}",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, date_sep, tm.tm_hour,
                     time_sep, tm.tm_min, time_sep, tm.tm_sec,
                     static_cast<int>(millis.count()));
}

}  // namespace tovo_mg::common
