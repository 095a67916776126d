#include "common/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovo_mg::common {
namespace {

// One table for both forms: Quote escapes quotes and backslashes inside its
// quotes; Escape shows a whole text and leaves them as they are.
TEST(QuoteTest, Table) {
  struct Case {
    std::string in;
    std::string quoted;
    std::string escaped;
  };
  const std::vector<Case> cases = {
      {"", "\"\"", ""},
      {":9100", "\":9100\"", ":9100"},
      {"a\"b\\c", "\"a\\\"b\\\\c\"", "a\"b\\c"},
      {"tab\tnl\n", "\"tab\\tnl\\n\"", "tab\\tnl\\n"},
      {"\x01\x7f", "\"\\x01\\x7f\"", "\\x01\\x7f"},
      {"Zürich", "\"Zürich\"", "Zürich"},
      {"bad\xff", "\"bad\\xff\"", "bad\\xff"},
      // A terminal's escape sequence arrives as text, never as a command.
      {"\x1b[2J", "\"\\x1b[2J\"", "\\x1b[2J"},
      // Format characters and separators above ASCII are escaped by code
      // point: a zero-width space, a right-to-left override, a line separator.
      {"a\u200Bb", "\"a\\u200bb\"", "a\\u200bb"},
      {"\u202Eevil", "\"\\u202eevil\"", "\\u202eevil"},
      {"x\u2028y", "\"x\\u2028y\"", "x\\u2028y"},
      // Private use beyond the basic plane takes the long form.
      {"\U000F0000", "\"\\U000f0000\"", "\\U000f0000"},
      // A sequence cut short is shown byte by byte.
      {"\xe2\x82", "\"\\xe2\\x82\"", "\\xe2\\x82"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.quoted);
    EXPECT_EQ(Escape(c.in), c.escaped);
  }
}

TEST(QuoteTest, IsPrintableAtTheEdges) {
  const std::vector<std::pair<char32_t, bool>> cases = {
      {0x1F, false},  {0x20, true},    {0x7E, true},    {0x7F, false},
      {0x85, false},  {0xA0, false},   {0xE9, true},    {0x200B, false},
      {0x4E2D, true}, {0xE000, false}, {0x1F600, true}, {0x10FFFF, false},
  };
  for (const auto& [cp, want] : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(cp));
    EXPECT_EQ(IsPrintable(cp), want);
  }
}

}  // namespace
}  // namespace tovo_mg::common
