/*
 * Writes metric families as Prometheus exposition text and predicts the size of that text without
 * building it. AppendTextFamily and the two size functions describe the same layout twice, and
 * AppendEscaped and EscapedSize the same escapes, so a change to one side needs the same change on
 * the other; otherwise the budget kept by the gathering no longer matches the bytes written.
 * FormatFloat serves both sides.
 */
#include "metrics/text_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tovo_mg::metrics {

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest round-trip digits, laid out as the customary exposition does:
  // plain notation for decimal exponents from -4 to 5, exponent form with
  // at least two exponent digits otherwise.
  char buf[64];
  // 12.5 becomes 1.25e+01 here, which splits into the digits 125 and the exponent 1.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  const int exp = std::atoi(sci.c_str() + e + 1);
  const bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    return out + ebuf;
  }
  // 0.00012 has the digits 12 and the exponent -4, so three zeros go between the point and the
  // digits.
  if (exp < 0) {
    return out + "0." + std::string(-exp - 1, '0') + digits;
  }
  const size_t int_len = static_cast<size_t>(exp) + 1;
  // 100000 has the single digit 1 and the exponent 5: six integer places, five of them filled with
  // zeros.
  if (digits.size() <= int_len) {
    return out + digits + std::string(int_len - digits.size(), '0');
  }
  return out + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

namespace {

void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        // Quotes are escaped in label values, which stand between quotes, but not in HELP text.
        if (quote) {
          out += "\\\"";
          break;
        }
        [[fallthrough]];
      default:
        out += c;
    }
  }
}

// The bytes AppendEscaped writes for `s`.
size_t EscapedSize(std::string_view s, bool quote) {
  size_t extra = 0;
  for (char c : s) extra += c == '\\' || c == '\n' || (quote && c == '"');
  return s.size() + extra;
}

}  // namespace

size_t TextHeadSize(std::string_view name, std::string_view help) {
  // "# HELP " name ' ' help "\n# TYPE " name " gauge\n"
  return 7 + name.size() + 1 + EscapedSize(help, false) + 8 + name.size() + 7;
}

size_t TextSampleSize(std::string_view name, const Metric& m) {
  size_t n = name.size();
  if (!m.labels.empty()) {
    n += 1 + (m.labels.size() - 1) + 1;  // braces and commas
    // The 3 is the equals sign and two quotes. For a{Z="b"} 1 the sum is 1 + 2 + 5, then the
    // space, the digit and the newline: 11 bytes.
    for (const auto& l : m.labels) n += l.name.size() + 3 + EscapedSize(l.value, true);
  }
  return n + 1 + FormatFloat(m.value).size() + 1;
}

void AppendTextFamily(std::string& out, const MetricFamily& family) {
  out += "# HELP ";
  out += family.name;
  out += ' ';
  AppendEscaped(out, family.help, false);
  out += "\n# TYPE ";
  out += family.name;
  out += " gauge\n";
  for (const auto& m : family.metrics) {
    out += family.name;
    if (!m.labels.empty()) {
      out += '{';
      bool first = true;
      for (const auto& l : m.labels) {
        if (!first) out += ',';
        first = false;
        out += l.name;
        out += "=\"";
        AppendEscaped(out, l.value, true);
        out += '"';
      }
      out += '}';
    }
    out += ' ';
    out += FormatFloat(m.value);
    out += '\n';
  }
}

}  // namespace tovo_mg::metrics
