/*
 * Pins down the exact bytes of a log line and of the helpers that make its parts. The fixture sets
 * the process's time zone for each of its tests and puts the old one back, since the time stamp is
 * in local time. The tables for quoting and colouring need no zone and so run without the fixture.
 * Expected lines are written out in full, which makes a change in spacing, order or escaping show
 * as a failure.
 */
#include "logger/layout.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace tovo_mg::logger {
namespace {

using namespace std::chrono;

// Three hours east of UTC, without daylight saving: a local time that
// differs from UTC shows the zone is honoured.
class LayoutTest : public ::testing::Test {
 protected:
  // POSIX zone strings count hours west of Greenwich as positive, so "TST-3" lies three hours
  // east. The old value is copied before setenv, which may invalidate the pointer getenv returned.
  // tzset makes the C library take up the change.
  void SetUp() override {
    if (const char* old = ::getenv("TZ")) old_tz_ = old;
    ::setenv("TZ", "TST-3", 1);
    ::tzset();
  }
  // A TZ that was unset is removed again rather than set to an empty string, which the C library
  // does not treat the same way.
  void TearDown() override {
    if (old_tz_) {
      ::setenv("TZ", old_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  // 2025-03-09 14:05:31.0429 local, 11:05:31.0429 UTC.
  static system_clock::time_point When() {
    // The 42900 microseconds are 42.9 ms: truncation shows .042, where rounding would show .043.
    return sys_days(year(2025) / March / 9) + hours(11) + minutes(5) + seconds(31) +
           microseconds(42900);
  }

  // Empty when TZ was not set before the test.
  std::optional<std::string> old_tz_;
};

// When() as FormatLine must show it: 11:05 UTC plus three hours.
constexpr std::string_view kStamp = "2025-03-09 14:05:31.042";

TEST_F(LayoutTest, Lines) {
  struct Case {
    std::string name;
    std::string level;
    std::string message;
    std::vector<Field> fields;
    std::string want;  // after the time stamp and a space
  };
  // Byte order is that of unsigned bytes: "Z" (0x5A), "_" (0x5F), "a" (0x61), "b" (0x62), then the
  // two-byte name that starts with 0xC3. With signed chars that last name would come first. The
  // invalid UTF-8 row shows that a repaired value gets quotes, since U+FFFD is not ASCII, while a
  // repaired name stays bare.
  const std::vector<Case> cases = {
      {"no fields, no trailing space", "error", "Forbidden", {}, "[ERR] (Forbidden)\n"},
      {"one field",
       "error",
       "Forbidden",
       {{"remoteAddress", "192.0.2.7:53124"}},
       "[ERR] (Forbidden) remoteAddress=192.0.2.7:53124\n"},
      {"error comes first",
       "error",
       "Failed to get all zones",
       {{"remoteAddress", "192.0.2.7:53124"}, {"error", "unexpected end of JSON input"}},
       "[ERR] (Failed to get all zones) error=\"unexpected end of JSON "
       "input\" remoteAddress=192.0.2.7:53124\n"},
      {"others by name in byte order",
       "fatal",
       "m",
       {{"b", "1"},
        {"\xc3\xa9", "2"},
        {"a", "3"},
        {"_", "4"},
        {"Z", "5"},
        {"error", "e"}},
       "[FTL] (m) error=e Z=5 _=4 a=3 b=1 \xc3\xa9=2\n"},
      {"empty message",
       "error",
       "",
       {{"metricsHandler", "x y"}},
       "[ERR] () metricsHandler=\"x y\"\n"},
      {"empty value", "error", "m", {{"k", ""}}, "[ERR] (m) k=\n"},
      {"reserved names never show",
       "error",
       "m",
       {{"level", "info"}, {"time", "t"}, {"message", "x"}, {"caller", "c"}},
       "[ERR] (m)\n"},
      {"a name given twice shows once, the last value",
       "error",
       "m",
       {{"k", "first"}, {"error", "one"}, {"k", "last"}, {"error", "two"}},
       "[ERR] (m) error=two k=last\n"},
      {"message verbatim",
       "error",
       "Error parsing template \"root.html\" \\ \t",
       {},
       "[ERR] (Error parsing template \"root.html\" \\ \t)\n"},
      {"line feed in a message breaks the line", "error", "a\nb", {}, "[ERR] (a\nb)\n"},
      {"invalid UTF-8 replaced",
       "error",
       "bad \xff here",
       {{"k", "v\xc3"}, {"n\xfe", "ok"}},
       "[ERR] (bad \xef\xbf\xbd here) k=\"v\xef\xbf\xbd\" "
       "n\xef\xbf\xbd=ok\n"},
      {"unknown level", "verbose", "m", {}, "[???] (m)\n"},
      {"no level", "", "m", {}, "[???] (m)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatLine(When(), c.level, c.message, c.fields, false),
              std::string(kStamp) + " " + c.want);
  }
}

// Texts from peers can be megabytes long: every value and the message are
// cut at 4 KiB with a note of what was left out, the line layout unchanged.
TEST_F(LayoutTest, LongTextsAreCut) {
  // As long as a text may be without being cut, and made of a letter that needs no quotes, so any
  // quotes in a wanted line come from the note.
  const std::string kib4(kMaxValueBytes, 'x');
  const std::string e_acute = "\xc3\xa9";
  struct Case {
    std::string name;
    std::string message;
    std::vector<Field> fields;
    std::string want;  // after the time stamp and a space
  };
  // The note's ellipsis is not ASCII, so a cut field value gets quotes even when its own text
  // needs none; the message never does. The 9 MiB row leaves out 9437184 - 4096 = 9433088 bytes.
  // In the last row the two-byte character starts at byte 4095, so it goes whole to the left-out
  // side: 2 + 3 = 5 bytes.
  const std::vector<Case> cases = {
      {"exactly 4 KiB stays whole",
       kib4,
       {{"k", kib4}},
       "[ERR] (" + kib4 + ") k=" + kib4 + "\n"},
      {"a 9 MiB error text",
       "m",
       {{"error", std::string(9 << 20, 'x')}},
       "[ERR] (m) error=\"" + kib4 + "\xe2\x80\xa6(" + std::to_string((9 << 20) - 4096) +
           " bytes left out)\"\n"},
      {"the message",
       kib4 + "yz",
       {},
       "[ERR] (" + kib4 + "\xe2\x80\xa6(2 bytes left out))\n"},
      {"a character across the cut stays whole on the left-out side",
       "m",
       {{"path", std::string(kMaxValueBytes - 1, 'a') + e_acute + "bcd"}},
       "[ERR] (m) path=\"" + std::string(kMaxValueBytes - 1, 'a') +
           "\xe2\x80\xa6(5 bytes left out)\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatLine(When(), "error", c.message, c.fields, false),
              std::string(kStamp) + " " + c.want);
  }
  // The worst a value can grow by escaping: four bytes for each control
  // byte. The line stays far below what the log file takes in one write.
  const std::string controls(9 << 20, '\x01');
  // Both values need quotes and grow fourfold, from 4096 control bytes to 16384 characters each.
  // The message is cut too but stays unquoted, so it does not grow.
  const std::vector<Field> fields = {{"error", controls}, {"a", controls}};
  const std::string line = FormatLine(When(), "error", controls, fields, false);
  // Allows each of the three texts 16384 bytes plus 64 for its note, quotes, name and share of the
  // rest: 49344 in all, against 27 MiB passed in.
  EXPECT_LT(line.size(), 3 * (4 * kMaxValueBytes + 64));
}

TEST_F(LayoutTest, LevelTokens) {
  struct Case {
    Level level;
    std::string name, token;
  };
  // Ties each enum value to its name and token, so a level added or moved in the enum but not in
  // the table behind LevelName fails here.
  const std::vector<Case> cases = {
      {Level::kTrace, "trace", "[TRC]"}, {Level::kDebug, "debug", "[DBG]"},
      {Level::kInfo, "info", "[INF]"},   {Level::kWarn, "warn", "[WRN]"},
      {Level::kError, "error", "[ERR]"}, {Level::kFatal, "fatal", "[FTL]"},
      {Level::kPanic, "panic", "[PNC]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LevelName(c.level), c.name);
    EXPECT_EQ(LevelToken(c.name), c.token);
  }
  EXPECT_EQ(LevelToken("ERROR"), "[???]") << "matched by lower-case name";
}

TEST_F(LayoutTest, Timestamps) {
  struct Case {
    std::string name;
    const char* tz;
    system_clock::time_point time;
    std::string want;
  };
  // 11:05:31 UTC, which the zone of each row turns into its own local time.
  const auto base =
      sys_days(year(2025) / March / 9) + hours(11) + minutes(5) + seconds(31);
  // "WST8" lies eight hours west, so 03:00 on January 1 becomes 19:00 on December 31 of the year
  // before. The row before 1970 is 500 ms short of the epoch, a negative count: cutting it toward
  // zero would give second 00 of 1970, so the split into seconds and milliseconds must round down.
  const std::vector<Case> cases = {
      {"truncated, not rounded", "TST-3", base + microseconds(42900),
       "2025-03-09 14:05:31.042"},
      {"last microsecond of a second", "TST-3", base + microseconds(999999),
       "2025-03-09 14:05:31.999"},
      {"whole second", "TST-3", base, "2025-03-09 14:05:31.000"},
      {"utc", "UTC0", base + milliseconds(7), "2025-03-09 11:05:31.007"},
      {"west of utc across midnight", "WST8",
       sys_days(year(2025) / January / 1) + hours(3), "2024-12-31 19:00:00.000"},
      {"before 1970", "UTC0",
       sys_days(year(1969) / December / 31) + hours(23) + minutes(59) + seconds(59) +
           milliseconds(500),
       "1969-12-31 23:59:59.500"},
  };
  // Each row replaces the zone that SetUp chose; TearDown still restores the one from before the
  // test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(FormatTimestamp(c.time), c.want);
  }
}

TEST(QuoteValueTest, Table) {
  struct Case {
    std::string name, value, want;
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"address", "127.0.0.1:8080", "127.0.0.1:8080"},
      {"printable punctuation", "a!#$%&'()*+,-./:;<=>?@[]^_`{|}~z",
       "a!#$%&'()*+,-./:;<=>?@[]^_`{|}~z"},
      {"space", "a b", "\"a b\""},
      {"double quote", "a\"b", "\"a\\\"b\""},
      {"backslash", "a\\b", "\"a\\\\b\""},
      {"named controls", "\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"other controls and DEL", std::string("\x00\x01\x1f\x7f", 4),
       "\"\\x00\\x01\\x1f\\x7f\""},
      {"printable non-ASCII stays", "h\xc3\xa9llo \xe2\x82\xac",
       "\"h\xc3\xa9llo \xe2\x82\xac\""},
      {"astral printable stays", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"replacement character stays", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"C1 control", "\xc2\x85", "\"\\u0085\""},
      {"no-break space", "\xc2\xa0", "\"\\u00a0\""},
      {"soft hyphen", "\xc2\xad", "\"\\u00ad\""},
      {"zero-width space", "\xe2\x80\x8b", "\"\\u200b\""},
      {"line separator", "\xe2\x80\xa8", "\"\\u2028\""},
      {"byte order mark", "\xef\xbb\xbf", "\"\\ufeff\""},
      {"private use", "\xee\x80\x80", "\"\\ue000\""},
      {"astral private use", "\xf3\xb0\x80\x80", "\"\\U000f0000\""},
      {"astral unassigned", "\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""},
      {"invalid byte", "a\xff", "\"a\\xff\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuoteValue(c.value), c.want);
  }
}

TEST(ColorizeTest, Table) {
  struct Case {
    std::string name;
    bool color;
    int code;
    bool bold;
    std::string want;
  };
  // Bold adds its own escape in front and a second reset behind; with colour off, both code and
  // bold are ignored.
  const std::vector<Case> cases = {
      {"off", false, 31, true, "v"},
      {"on", true, 36, false, "\x1b[36mv\x1b[0m"},
      {"on, bold", true, 31, true, "\x1b[1m\x1b[31mv\x1b[0m\x1b[0m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Colorize(c.color, "v", c.code, c.bold), c.want);
  }
}

TEST_F(LayoutTest, ColouredLine) {
  // The error field is given last but must be shown first.
  const std::vector<Field> fields = {{"remoteAddress", "1.2.3.4:5"},
                                     {"error", "bad thing"}};
  // The equals sign has colour code 1 and is bold as well, so the same escape stands there twice.
  const std::string eq = "\x1b[1m\x1b[1m=\x1b[0m\x1b[0m";
  // The parentheses and the spaces between parts stay outside the escapes. Quotes are added before
  // colour, so they lie inside the value's escapes.
  EXPECT_EQ(FormatLine(When(), "error", "msg", fields, true),
            "\x1b[90m2025-03-09 14:05:31.042\x1b[0m "
            "\x1b[1m\x1b[31m[ERR]\x1b[0m\x1b[0m "
            "(\x1b[1m\x1b[37mmsg\x1b[0m\x1b[0m) "
            "\x1b[31merror\x1b[0m" +
                eq + "\x1b[1m\x1b[31m\"bad thing\"\x1b[0m\x1b[0m " +
                "\x1b[36mremoteAddress\x1b[0m" + eq + "\x1b[37m1.2.3.4:5\x1b[0m\n");
  // The unknown level's own colour is bold code 1.
  EXPECT_EQ(FormatLine(When(), "nope", "", {}, true),
            "\x1b[90m2025-03-09 14:05:31.042\x1b[0m "
            "\x1b[1m\x1b[1m[???]\x1b[0m\x1b[0m "
            "(\x1b[1m\x1b[37m\x1b[0m\x1b[0m)\n");
}

}  // namespace
}  // namespace tovo_mg::logger
