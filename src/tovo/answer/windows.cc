#include "tovo/answer/windows.h"

#include <cstring>

namespace tovo_mg::tovo::answer::internal {

// A scan by hand over the first kMaxHead bytes rather than the JSON reader:
// it runs again on every piece of the body until the list shows, and it
// gives up at the first thing off the common shape, since the whole reading
// takes over then.
Head FindList(std::string_view b, std::string_view name, size_t* open, size_t* first) {
  const size_t n = std::min(b.size(), kMaxHead);
  const Head short_of_bytes = b.size() > kMaxHead ? Head::kNo : Head::kMore;
  size_t i = 0;
  const auto blanks = [&] {
    while (i < n && IsJsonBlank(b[i])) ++i;
    return i < n;
  };
  // A key without escapes; `i` at its opening quote.
  const auto key = [&](std::string_view* k) {
    size_t j = i + 1;
    while (j < n && b[j] != '"' && b[j] != '\\') ++j;
    if (j == n) return short_of_bytes;
    if (b[j] == '\\') return Head::kNo;
    *k = b.substr(i + 1, j - i - 1);
    i = j + 1;
    return Head::kFound;
  };
  const auto colon = [&] {
    if (!blanks()) return short_of_bytes;
    if (b[i] != ':') return Head::kNo;
    ++i;
    return blanks() ? Head::kFound : short_of_bytes;
  };
  Head h;
  std::string_view k;
  if (!blanks()) return short_of_bytes;
  if (b[i] != '{') return Head::kNo;
  ++i;
  if (!blanks()) return short_of_bytes;
  if (b[i] != '"') return Head::kNo;
  if ((h = key(&k)) != Head::kFound) return h;
  if (k == "count") return Head::kNo;
  if ((h = colon()) != Head::kFound) return h;
  if (b[i] != '{') return Head::kNo;
  ++i;
  for (;;) {
    if (!blanks()) return short_of_bytes;
    if (b[i] != '"') return Head::kNo;
    if ((h = key(&k)) != Head::kFound) return h;
    if ((h = colon()) != Head::kFound) return h;
    if (k == name) {
      if (b[i] != '[') return Head::kNo;
      *open = i;
      ++i;
      if (!blanks()) return short_of_bytes;
      if (b[i] == ']') return Head::kNo;
      *first = i;
      return Head::kFound;
    }
    const char c = b[i];
    if (c == '"') {
      for (++i; i < n && b[i] != '"'; ++i) {
        if (b[i] == '\\') ++i;
      }
      if (i >= n) return short_of_bytes;
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {
      while (i < n && b[i] != ',' && b[i] != '}' && !IsJsonBlank(b[i])) ++i;
    } else {
      return Head::kNo;
    }
    if (!blanks()) return short_of_bytes;
    if (b[i] != ',') return Head::kNo;
    ++i;
  }
}

// memchr finds the commas; only one with "}" before it and "{" after it
// (blanks aside) is worth parsing a window for. When the bytes end in the
// blanks after a comma, the search resumes at that comma once more arrive.
bool FindCut(std::string_view b, size_t lowest, size_t from, size_t* cut,
             size_t* resume) {
  const char* d = b.data();
  const size_t end = b.size();
  size_t i = from;
  while (i < end) {
    const void* hit = std::memchr(d + i, ',', end - i);
    if (hit == nullptr) break;
    const size_t c = static_cast<size_t>(static_cast<const char*>(hit) - d);
    size_t p = c;
    for (int k = 0; k < kSeparatorBlanks && p > lowest && IsJsonBlank(d[p - 1]); ++k) {
      --p;
    }
    if (p > lowest && d[p - 1] == '}') {
      size_t q = c + 1;
      for (int k = 0; k < kSeparatorBlanks && q < end && IsJsonBlank(d[q]); ++k) {
        ++q;
      }
      if (q >= end) {
        *resume = c;
        return false;
      }
      if (d[q] == '{') {
        *cut = c;
        return true;
      }
    }
    i = c + 1;
  }
  *resume = end;
  return false;
}

bool EntryScan::Run(std::string_view b, size_t end, size_t most) {
  size_t i = at;
  for (; i < end && !list_ended; ++i) {
    const char c = b[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) in_entry = false;  // a text entry ended
      }
    } else if (!in_entry) {
      // Between entries: blanks and commas, or the list's end.
      if (c == ']') {
        list_ended = true;
      } else if (!IsJsonBlank(c) && c != ',') {
        in_entry = true;
        entry_start = i;
        --i;  // the entry's first byte is read as such
      }
      continue;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) {
        list_ended = true;  // after a plain value
      } else if (--depth == 0) {
        in_entry = false;
      }
    } else if (c == ',' && depth == 0) {
      in_entry = false;  // a plain value ended
    }
    if (!in_entry && !list_ended) {
      // An entry ended at i.
      if (i + 1 - entry_start > most) {
        at = i;
        return false;
      }
      ++entries;
    }
  }
  at = i;
  return !in_entry || end - entry_start <= most;
}

}  // namespace tovo_mg::tovo::answer::internal
