/*
 * Turns arbitrary bytes into text fit to show: one pass from left to right decodes UTF-8, copies
 * printable characters and writes the rest as backslash escapes. Quote and Escape share that pass
 * and differ in the surrounding quotes and in how they treat quotes and backslashes. Above ASCII,
 * a binary search over a table of ranges decides what is printable.
 */
#include "common/quote.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "common/utf8.h"

namespace tovo_mg::common {
namespace {

struct Range {
  uint32_t lo, hi;
};

// Must stay sorted by lo and free of overlaps, because the search in IsPrintable tests a single
// range.
constexpr Range kPrintable[] = {
#include "common/printable_ranges.inc"
};

}  // namespace

bool IsPrintable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  // Finds the first range that starts above cp, so only the one before it can hold cp; at the
  // table's beginning there is none.
  const auto* it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), cp,
                                    [](char32_t c, const Range& r) { return c < r.lo; });
  return it != std::begin(kPrintable) && cp <= std::prev(it)->hi;
}

namespace {

// Appends `s` to `out` with the escapes of Quote; quotes and backslashes are
// escaped only when `in_quotes`.
void AppendEscaped(std::string& out, std::string_view s, bool in_quotes) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t cp;
      const int n = common::DecodeUtf8(s, i, &cp);
      if (n == 0) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
        // Skips one byte only, so decoding resumes at the very next: a cut-off E2 82 comes out as
        // two escapes.
        ++i;
      } else if (!IsPrintable(cp)) {
        // The fixed width marks where the escape ends, whatever text follows: U+200B takes four
        // digits, U+F0000 eight, as 000f0000.
        out += cp > 0xFFFF ? fmt::format("\\U{:08x}", static_cast<uint32_t>(cp))
                           : fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
        i += n;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += in_quotes ? "\\\"" : "\"";
        break;
      case '\\':
        out += in_quotes ? "\\\\" : "\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  AppendEscaped(out, s, true);
  out += '"';
  return out;
}

std::string Escape(std::string_view s) {
  std::string out;
  AppendEscaped(out, s, false);
  return out;
}

}  // namespace tovo_mg::common
