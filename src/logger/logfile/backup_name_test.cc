/*
 * Checks how a log path is split and joined, and how a backup's time stamp is written and read
 * back. The tests run tables of cases or a counted loop, with SCOPED_TRACE naming the row that
 * fails. The time tests build on FixedNow, which the expected texts show to be 14:05:31.042 UTC on
 * 9 March 2025. Tests of local time first set a zone for the process, so their results do not
 * depend on the machine's own.
 */
#include "logger/logfile/backup_name.h"

#include <gtest/gtest.h>

#include <vector>

#include "logger/logfile/logfile_testing.h"

namespace tovo_mg::logfile {
namespace {

using namespace std::chrono;
using testutil::FixedNow;
using testutil::ScopedTz;

TEST(SplitNameTest, Table) {
  struct Case {
    std::string path;
    NameParts want;
  };
  // Only the base name is searched for the last dot: "a.b.log" gives the prefix "a.b-", while the
  // dot in the directory of "a.d/file" yields no extension.
  const std::vector<Case> cases = {
      {"../logs/tovo-mg-exporter.log", {"../logs", "tovo-mg-exporter-", ".log"}},
      {"x.log", {".", "x-", ".log"}},
      {"/x.log", {"/", "x-", ".log"}},
      {"/var/log/a.b.log", {"/var/log", "a.b-", ".log"}},
      {"logs/noext", {"logs", "noext-", ""}},
      // An executable whose path is unknown leaves only the extension.
      {"../logs/.log", {"../logs", "-", ".log"}},
      {"a.d/file", {"a.d", "file-", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const NameParts got = SplitName(c.path);
    EXPECT_EQ(got.dir, c.want.dir);
    EXPECT_EQ(got.prefix, c.want.prefix);
    EXPECT_EQ(got.ext, c.want.ext);
  }
}

TEST(JoinPathTest, Table) {
  struct Case {
    std::string dir, name, want;
  };
  // The separator is added only where needed: "/" and "../logs/" already end in one and must not
  // get a second.
  const std::vector<Case> cases = {
      {".", "x.log", "x.log"},
      {"/", "x.log", "/x.log"},
      {"../logs", "x.log", "../logs/x.log"},
      {"../logs/", "x.log", "../logs/x.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir + " + " + c.name);
    EXPECT_EQ(JoinPath(c.dir, c.name), c.want);
  }
}

TEST(FormatBackupTimeTest, UtcOrLocalWithTruncatedMillis) {
  // Three hours east of UTC, with no daylight saving to blur the result.
  ScopedTz tz("TST-3");
  struct Case {
    std::string name;
    TimePoint time;
    bool local;
    std::string want;
  };
  // In POSIX zone strings a minus means east of UTC, so 14:05 becomes 17:05. In the last row 22:00
  // on 31 December becomes 01:00 on 1 January, so day, month and year must all carry over.
  const std::vector<Case> cases = {
      {"utc", FixedNow(), false, "2025-03-09T14-05-31.042"},
      {"local", FixedNow(), true, "2025-03-09T17-05-31.042"},
      {"truncated not rounded", FixedNow() + microseconds(999), false,
       "2025-03-09T14-05-31.042"},
      {"whole second", sys_days(year(2025) / January / 1) + seconds(0), false,
       "2025-01-01T00-00-00.000"},
      {"local crosses midnight",
       sys_days(year(2024) / December / 31) + hours(22) + milliseconds(5), true,
       "2025-01-01T01-00-00.005"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatBackupTime(c.time, c.local), c.want);
  }
}

TEST(ParseBackupTimeTest, ReadsOnlyTheExactLayout) {
  struct Case {
    std::string text;
    std::optional<TimePoint> want;
  };
  // The years 0000 and 9999 are valid text, so they must give a clamped time and not nullopt.
  const std::vector<Case> cases = {
      {"2025-03-09T14-05-31.042", FixedNow()},
      {"2024-02-29T23-59-59.999", sys_days(year(2024) / February / 29) + hours(23) +
                                      minutes(59) + seconds(59) + milliseconds(999)},
      {"1970-01-01T00-00-00.000", system_clock::from_time_t(0)},
      // Beyond the clock's range a name stands at the range's ends.
      {"0000-01-01T00-00-00.000", TimePoint::min()},
      {"9999-12-31T23-59-59.999", TimePoint::max()},
      {"", std::nullopt},
      {"2025-03-09T14:05:31.042", std::nullopt},   // colons
      {"2025-03-09T14-05-31", std::nullopt},       // no milliseconds
      {"2025-03-09T14-05-31.04", std::nullopt},    // two digits
      {"2025-03-09T14-05-31.0420", std::nullopt},  // four digits
      {"2025-03-09 14-05-31.042", std::nullopt},   // blank for T
      {"2025-3-09T14-05-31.042", std::nullopt},
      {"2025-13-09T14-05-31.042", std::nullopt},  // month
      {"2025-00-09T14-05-31.042", std::nullopt},
      {"2025-02-29T14-05-31.042", std::nullopt},  // not a leap year
      {"2025-04-31T14-05-31.042", std::nullopt},
      {"2025-03-00T14-05-31.042", std::nullopt},
      {"2025-03-09T24-05-31.042", std::nullopt},  // hour
      {"2025-03-09T14-60-31.042", std::nullopt},
      {"2025-03-09T14-05-60.042", std::nullopt},
      {"2025-03-09T14-05-31.04x", std::nullopt},
      {"+025-03-09T14-05-31.042", std::nullopt},
      {" 2025-03-09T14-05-31.042", std::nullopt},
  };
  for (const auto& c : cases) {
    // The quotes make the empty text and the one with a leading blank visible in a failure
    // message.
    SCOPED_TRACE("\"" + c.text + "\"");
    EXPECT_EQ(ParseBackupTime(c.text), c.want);
  }
}

TEST(ParseBackupTimeTest, ReadsWhatFormatWrites) {
  ScopedTz tz("TST-3");
  for (int i = 0; i < 50; ++i) {
    // Steps of 977 hours, about 41 days, spread the 50 samples over more than five years. The
    // milliseconds grow by 37 a round and carry into the next second at i = 26, where 42 + 962 =
    // 1004. Each sample is a whole millisecond, so truncation loses nothing.
    const TimePoint t = FixedNow() + hours(977 * i) + milliseconds(37 * i);
    SCOPED_TRACE(i);
    // Names are read as UTC whatever zone wrote them; only UTC round-trips.
    EXPECT_EQ(ParseBackupTime(FormatBackupTime(t, false)), t);
    // The local text shows a clock three hours ahead; read as UTC, it therefore lands three hours
    // after t.
    EXPECT_EQ(ParseBackupTime(FormatBackupTime(t, true)), t + hours(3));
  }
}

}  // namespace
}  // namespace tovo_mg::logfile
