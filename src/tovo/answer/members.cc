/*
 * Holds the slower branches that the inline readers in members.h fall back on. StringContent comes
 * here once a string shows a backslash, and ReadInt once PlainInt has refused a token. The
 * functions share no state: results go to the caller's output, and a failure comes back as a value
 * whose text is built only then. An empty Outcome means the member was read or was null.
 */
#include "tovo/answer/members.h"

// The parts of decoding that are not on the path of every member: failures
// and their texts, escaped strings, integers of an unusual form and the
// fingerprint of a page.

namespace tovo_mg::tovo::answer::internal {

Failure SyntaxFailure(error_code e) {
  // The JSON reader could not have the memory for its index: the answer
  // may be sound, so the text says what failed instead of blaming it.
  if (e == error_code::MEMALLOC) {
    return {"out of memory reading the answer (the JSON reader's index)"};
  }
  return {std::string("invalid JSON answer: ") + simdjson::error_message(e)};
}

// Looks at the first byte only, so a one-byte view is enough, as ReadAnswer passes.
const char* KindOf(std::string_view token) {
  if (token.empty()) return "nothing";
  switch (token[0]) {
    case '{':
      return "an object";
    case '[':
      return "an array";
    case '"':
      return "a string";
    case 't':
    case 'f':
      return "a boolean";
    case 'n':
      return "null";
    default:
      return "a number";
  }
}

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  out += text;
  out += '"';
}

// There is no length to check against: the loop ends at the first unescaped quote, so `p` must lie
// in a closed string. On false, `out` keeps the part decoded so far.
bool UnescapeString(const char* p, std::string* out) {
  out->clear();
  const auto hex4 = [](const char* h, char32_t* v) {
    char32_t r = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = h[i];
      r <<= 4;
      if (c >= '0' && c <= '9') {
        r |= static_cast<char32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        r |= static_cast<char32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        r |= static_cast<char32_t>(c - 'A' + 10);
      } else {
        return false;  // also stops at the closing quote
      }
    }
    *v = r;
    return true;
  };
  while (*p != '"') {
    if (*p != '\\') {
      out->push_back(*p++);
      continue;
    }
    ++p;
    switch (*p) {
      case '"':
      case '\\':
      case '/':
        out->push_back(*p);
        break;
      case 'b':
        out->push_back('\b');
        break;
      case 'f':
        out->push_back('\f');
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case 't':
        out->push_back('\t');
        break;
      case 'u': {
        char32_t cp;
        if (!hex4(p + 1, &cp)) return false;
        p += 4;
        // `p` is now on the last hex digit, so p[1] is at worst the closing quote, and p[2] is
        // read only after a backslash.
        if (cp >= 0xD800 && cp <= 0xDBFF && p[1] == '\\' && p[2] == 'u') {
          char32_t lo;
          if (!hex4(p + 3, &lo)) return false;
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            p += 6;
          }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        common::AppendUtf8(*out, cp);
        break;
      }
      default:
        return false;
    }
    ++p;
  }
  return true;
}

std::string Where::str() const {
  std::string where;
  if (!list_.empty()) {
    AppendQuoted(where, list_);
    where += '[' + std::to_string(index_) + "].";
  }
  AppendQuoted(where, member_);
  return where;
}

Outcome TypeFailure(std::string_view where, const char* want, std::string_view token) {
  std::string text = "cannot decode the answer: ";
  text += where;
  text += ": expected ";
  text += want;
  text += ", found ";
  text += KindOf(token);
  return Failure{std::move(text)};
}

Outcome ReadOtherInt(sj::value& v, std::string_view token, int64_t* out,
                     const Where& where) {
  // Must come before the number parsing, which would report null as a wrong type.
  if (IsNull(v, token)) return std::nullopt;
  int64_t n = 0;
  if (const error_code e = v.get_int64().get(n)) {
    // The token starts like a number but does not fit, such as 1.5, so the text shows the number
    // itself rather than "found a number".
    if (e == error_code::INCORRECT_TYPE && !token.empty() &&
        (token[0] == '-' || (token[0] >= '0' && token[0] <= '9'))) {
      std::string text = "cannot decode the answer: " + where.str() + ": ";
      // Trailing blanks are part of the token.
      std::string_view number = token;
      while (!number.empty() && IsJsonBlank(number.back())) {
        number.remove_suffix(1);
      }
      text += number;
      text += " is not a 64-bit integer";
      return Failure{std::move(text)};
    }
    if (e == error_code::INCORRECT_TYPE) {
      return TypeFailure(where.str(), "an integer", token);
    }
    return Failure{"cannot decode the answer: " + where.str() + ": " +
                   simdjson::error_message(e)};
  }
  *out = n;
  return std::nullopt;
}

uint64_t Fingerprint(std::string_view bytes) {
  // FNV-1a: only compares first entries of pages, no adversary to resist.
  uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    // Without the cast, a signed char of 0x80 or above would be sign-extended and flip the upper
    // bits of the hash too.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h == 0 ? 1 : h;
}

std::string ApiErrorText(const ApiError& e) {
  return "CloudStack API error " + std::to_string(e.errorcode) +
         " (CSExceptionErrorCode: " + std::to_string(e.cserrorcode) + "): " + e.errortext;
}

}  // namespace tovo_mg::tovo::answer::internal
