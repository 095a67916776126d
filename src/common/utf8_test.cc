/*
 * Runs a table of valid and malformed strings through ValidUtf8 and RepairUtf8, then encodes
 * single code points and decodes them again.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

namespace tovo_mg::common {
namespace {

TEST(Utf8Test, ValidAndRepair) {
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
  };
  const std::vector<Case> cases = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x98\x80", true,
       "Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFFz", false, "a\xEF\xBF\xBDz"},
      // A truncated three-byte sequence: each stray byte is replaced.
      {"\xE2\x82", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Overlong encoding of '/'.
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // UTF-16 surrogate half.
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Above U+10FFFF.
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ValidUtf8(c.in), c.valid);
    EXPECT_EQ(RepairUtf8(c.in), c.repaired);
    // Repaired text must itself pass the check, also where the input did not.
    EXPECT_TRUE(ValidUtf8(RepairUtf8(c.in)));
  }
}

TEST(Utf8Test, AppendRoundTrips) {
  // One code point for each encoded length, from one byte to four.
  for (char32_t cp : {U'A', U'\u00FC', U'\u20AC', U'\U0001F600'}) {
    std::string s;
    AppendUtf8(s, cp);
    char32_t back = 0;
    // Comparing with the whole size also catches surplus bytes after the sequence.
    EXPECT_EQ(DecodeUtf8(s, 0, &back), static_cast<int>(s.size()));
    EXPECT_EQ(back, cp);
  }
}

}  // namespace
}  // namespace tovo_mg::common
