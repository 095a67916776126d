#pragma once

#include <chrono>
#include <string>

namespace tovo_mg::common {

// "YYYY-MM-DD<date_sep>hh<time_sep>mm<time_sep>ss.mmm" in local time or UTC,
// the milliseconds truncated (floored, so times before the epoch keep them
// in 0..999). The log line and the log backups' names both use it.
std::string FormatMillisTime(std::chrono::system_clock::time_point time, bool local,
                             char date_sep, char time_sep);

}  // namespace tovo_mg::common
