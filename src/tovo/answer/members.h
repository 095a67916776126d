#pragma once

// Decoding the members of an answer, for the readers of answers only: texts
// (escapes resolved, most texts as views into the answer), integers, the
// members each entry type reads, the error record, and the walk over a list
// answer that hands its entries over one by one. Every failure is a value
// whose text names the member that did not fit. What runs once per member
// of every entry is inline here, for both readers (whole and in windows);
// failures, escaped texts and integers of unusual forms are in members.cc.

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/utf8.h"
#include "tovo/answer.h"
#include "tovo/entries.h"

namespace tovo_mg::tovo::answer::internal {

namespace sj = simdjson::ondemand;
using simdjson::error_code;

// A failure on the way through an answer. Syntax failures abandon the
// document; decode failures name the member that did not fit.
struct Failure {
  std::string text;
};

using Outcome = std::optional<Failure>;

Failure SyntaxFailure(error_code e);

// "an object", "a string" and so on: what the token starts.
const char* KindOf(std::string_view token);

void AppendQuoted(std::string& out, std::string_view text);

// Decodes the JSON string whose content starts at `p` (just after the opening
// quote) into `out`. The reader has already checked that the string is closed
// and that the bytes are valid UTF-8. An escaped lone surrogate becomes U+FFFD,
// as a byte sequence that is not valid UTF-8 does. False on a bad escape.
bool UnescapeString(const char* p, std::string* out);

// The first '"' or '\\' at or after `p`, inside a string the reader found
// closed. Sixteen bytes at a time: the closing quote, and the padding behind
// every document, keep the loads inside the buffer.
inline const char* QuoteOrBackslash(const char* p) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (;; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int hits = _mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (hits != 0) return p + __builtin_ctz(static_cast<unsigned>(hits));
  }
#else
  while (*p != '"' && *p != '\\') ++p;
  return p;
#endif
}

// The text of a string whose content starts at `p`. Most texts hold no
// escape and are returned as a view into the answer, without a copy; the
// others are decoded into `scratch`.
inline bool StringContent(const char* p, std::string_view* text, std::string* scratch) {
  const char* q = QuoteOrBackslash(p);
  if (*q == '"') {
    *text = std::string_view(p, static_cast<size_t>(q - p));
    return true;
  }
  if (!UnescapeString(p, scratch)) return false;
  *text = *scratch;
  return true;
}

// A member's key. Keys are compared as they stand in the answer unless they
// hold a backslash ("st\u0061te" is "state").
inline error_code KeyOf(sj::field& field, std::string_view* key, std::string* scratch) {
  return StringContent(field.key().raw(), key, scratch) ? error_code::SUCCESS
                                                        : error_code::STRING_ERROR;
}

inline bool IsJsonBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A null member leaves the target as it was.
inline bool IsNull(sj::value& v, std::string_view token) {
  if (token.empty() || token[0] != 'n') return false;
  bool null = false;
  return !v.is_null().get(null) && null;
}

// Names the member being read, for error texts: "count", or "zone"[3]."id"
// inside a list. Cheap to make; the text is built only for a failure.
class Where {
 public:
  explicit Where(std::string_view member) : member_(member) {}
  Where(std::string_view list, size_t index, std::string_view member)
      : list_(list), index_(index), member_(member) {}

  std::string str() const;

 private:
  std::string_view list_;
  size_t index_ = 0;
  std::string_view member_;
};

// A member of another type than `want`.
Outcome TypeFailure(std::string_view where, const char* want, std::string_view token);

// Reads a text member into `out`.
inline Outcome ReadText(sj::value& v, std::string_view* out, std::string* scratch,
                        const Where& where) {
  const std::string_view token = v.raw_json_token();
  if (!token.empty() && token[0] == '"') {
    if (StringContent(token.data() + 1, out, scratch)) return std::nullopt;
    return Failure{"invalid JSON answer: bad escape in string at " + where.str()};
  }
  if (IsNull(v, token)) return std::nullopt;
  return TypeFailure(where.str(), "a string", token);
}

// Reads a 64-bit integer member into `out`.
// Most integers in an answer are a few plain digits: those are read here,
// faster than through the reader's general number parsing. Anything else
// (more than 18 digits, a fraction, an exponent, leading zeros, no digits)
// is false and goes the general way, which also gives the error texts.
inline bool PlainInt(std::string_view token, int64_t* out) {
  size_t i = 0;
  const bool negative = !token.empty() && token[0] == '-';
  if (negative) ++i;
  const size_t first = i;
  uint64_t v = 0;
  while (i < token.size() && token[i] >= '0' && token[i] <= '9') {
    v = v * 10 + static_cast<uint64_t>(token[i] - '0');
    ++i;
  }
  const size_t digits = i - first;
  if (digits == 0 || digits > 18 || (digits > 1 && token[first] == '0')) {
    return false;
  }
  for (; i < token.size(); ++i) {
    if (!IsJsonBlank(token[i])) return false;  // trailing blanks are in it
  }
  *out = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

// An integer member that is not a few plain digits: null, a number of
// another form, or a failure.
Outcome ReadOtherInt(sj::value& v, std::string_view token, int64_t* out,
                     const Where& where);

inline Outcome ReadInt(sj::value& v, int64_t* out, const Where& where) {
  const std::string_view token = v.raw_json_token();
  if (PlainInt(token, out)) return std::nullopt;
  return ReadOtherInt(v, token, out, where);
}

// Scratch space for the texts of one entry that hold escapes.
struct Scratch {
  std::string key;
  std::array<std::string, 4> text;
};

// `n`, and the failure if there is one.
inline int Take(Outcome&& outcome, Outcome* failure, int n) {
  if (outcome) *failure = std::move(outcome);
  return n;
}

// The members each entry type reads. Read returns the member's number (below
// kMembers), or -1 for a member it does not read, which stays unread; a
// member of the wrong type sets `failure`.
template <class Entry>
struct Fields;

template <>
struct Fields<ZoneEntry> {
  static constexpr std::string_view kList = "zone";
  static constexpr int kMembers = 2;
  static constexpr std::array<std::string_view ZoneEntry::*, 2> kTexts = {
      &ZoneEntry::id, &ZoneEntry::name};
  static int Read(std::string_view key, sj::value& v, ZoneEntry& e, Scratch& s,
                  const Where& w, Outcome* failure) {
    if (key == "id") return Take(ReadText(v, &e.id, &s.text[0], w), failure, 0);
    if (key == "name") return Take(ReadText(v, &e.name, &s.text[1], w), failure, 1);
    return -1;
  }
};

template <>
struct Fields<VirtualMachineEntry> {
  static constexpr std::string_view kList = "virtualmachine";
  static constexpr int kMembers = 4;
  static constexpr std::array<std::string_view VirtualMachineEntry::*, 4> kTexts = {
      &VirtualMachineEntry::zoneid, &VirtualMachineEntry::state,
      &VirtualMachineEntry::projectid, &VirtualMachineEntry::id};
  static int Read(std::string_view key, sj::value& v, VirtualMachineEntry& e, Scratch& s,
                  const Where& w, Outcome* failure) {
    if (key == "zoneid") {
      return Take(ReadText(v, &e.zoneid, &s.text[0], w), failure, 0);
    }
    if (key == "state") {
      return Take(ReadText(v, &e.state, &s.text[1], w), failure, 1);
    }
    if (key == "projectid") {
      return Take(ReadText(v, &e.projectid, &s.text[2], w), failure, 2);
    }
    if (key == "id") return Take(ReadText(v, &e.id, &s.text[3], w), failure, 3);
    return -1;
  }
};

template <>
struct Fields<CapacityEntry> {
  static constexpr std::string_view kList = "capacity";
  static constexpr int kMembers = 5;
  static constexpr std::array<std::string_view CapacityEntry::*, 2> kTexts = {
      &CapacityEntry::zoneid, &CapacityEntry::percentused};
  static int Read(std::string_view key, sj::value& v, CapacityEntry& e, Scratch& s,
                  const Where& w, Outcome* failure) {
    if (key == "type") return Take(ReadInt(v, &e.type, w), failure, 0);
    if (key == "zoneid") {
      return Take(ReadText(v, &e.zoneid, &s.text[0], w), failure, 1);
    }
    if (key == "capacityused") {
      return Take(ReadInt(v, &e.capacityused, w), failure, 2);
    }
    if (key == "capacitytotal") {
      return Take(ReadInt(v, &e.capacitytotal, w), failure, 3);
    }
    if (key == "percentused") {
      return Take(ReadText(v, &e.percentused, &s.text[1], w), failure, 4);
    }
    return -1;
  }
};

template <>
struct Fields<StoragePoolEntry> {
  static constexpr std::string_view kList = "storagepool";
  static constexpr int kMembers = 4;
  static constexpr std::array<std::string_view StoragePoolEntry::*, 4> kTexts = {
      &StoragePoolEntry::zoneid, &StoragePoolEntry::state, &StoragePoolEntry::type,
      &StoragePoolEntry::path};
  static int Read(std::string_view key, sj::value& v, StoragePoolEntry& e, Scratch& s,
                  const Where& w, Outcome* failure) {
    if (key == "zoneid") {
      return Take(ReadText(v, &e.zoneid, &s.text[0], w), failure, 0);
    }
    if (key == "state") {
      return Take(ReadText(v, &e.state, &s.text[1], w), failure, 1);
    }
    if (key == "type") return Take(ReadText(v, &e.type, &s.text[2], w), failure, 2);
    if (key == "path") return Take(ReadText(v, &e.path, &s.text[3], w), failure, 3);
    return -1;
  }
};

// A fingerprint of the first entry of a page, never 0.
uint64_t Fingerprint(std::string_view bytes);

// One pass over one answer, or over one window of its list. Lives for one
// document. Entries go to `sink` as they are read, except those of a page
// that repeats an earlier one. `first_index` is the place of the document's
// first list element in the whole list.
template <class Entry>
class Walk {
 public:
  Walk(Scratch& scratch, const EntrySink<Entry>* sink, const PageFingerprints* earlier,
       size_t first_index)
      : scratch_(scratch), sink_(sink), earlier_(earlier), index_(first_index) {}

  // Decodes the unwrapped value as a list answer. An "errorcode" in it,
  // wherever it stands, makes the answer the manager's error (api_error()),
  // whatever its status said.
  Outcome List(sj::value& v) {
    const std::string_view token = v.raw_json_token();
    if (IsNull(v, token)) return std::nullopt;  // decodes as an empty answer
    if (token.empty() || token[0] != '{') {
      return TypeFailure("the unwrapped answer", "an object", token);
    }
    sj::object obj;
    if (const error_code e = v.get_object().get(obj)) return SyntaxFailure(e);
    bool list_seen = false;
    for (auto member : obj) {
      sj::field field;
      if (const error_code e = std::move(member).get(field)) return SyntaxFailure(e);
      std::string_view key;
      if (const error_code e = KeyOf(field, &key, &scratch_.key)) return SyntaxFailure(e);
      if (key == "count") {
        if (Outcome f = ReadInt(field.value(), &info_.count, Where("count"))) return f;
      } else if (key == "errorcode" || key == "cserrorcode" || key == "errortext") {
        // A null errorcode reads as none, as every null member does.
        const std::string_view code = field.value().raw_json_token();
        if (key == "errorcode" && !code.empty() && code[0] != 'n') {
          api_error_seen_ = true;
        }
        if (Outcome f = ErrorMember(key, field.value(), &api_error_)) return f;
      } else if (key == Fields<Entry>::kList && !list_seen) {
        // A second list member of the same name is skipped: entries already
        // handed over cannot be taken back.
        list_seen = true;
        if (Outcome f = Entries(field.value())) return f;
      }
    }
    return std::nullopt;
  }

  // Decodes the unwrapped value as the error record.
  Outcome Error(sj::value& v, ApiError* err) {
    const std::string_view token = v.raw_json_token();
    if (IsNull(v, token)) return std::nullopt;
    if (token.empty() || token[0] != '{') {
      return TypeFailure("the unwrapped error answer", "an object", token);
    }
    sj::object obj;
    if (const error_code e = v.get_object().get(obj)) return SyntaxFailure(e);
    for (auto member : obj) {
      sj::field field;
      if (const error_code e = std::move(member).get(field)) return SyntaxFailure(e);
      std::string_view key;
      if (const error_code e = KeyOf(field, &key, &scratch_.key)) return SyntaxFailure(e);
      if (Outcome f = ErrorMember(key, field.value(), err)) return f;
    }
    return std::nullopt;
  }

  // Whether a list answer carried the manager's error, and that error.
  bool api_error_seen() const { return api_error_seen_; }
  const ApiError& api_error() const { return api_error_; }

  // Reads the elements of a list.
  Outcome Elements(sj::array& arr) {
    // The loops below take their element and member by reference instead of
    // copying them out of the result (get()): the copy reads back, in one
    // load, what was just stored in parts, a stall on every member.
    for (auto element : arr) {
      if (const error_code e = element.error()) return SyntaxFailure(e);
      sj::value&& ev = std::move(element).value_unsafe();
      Entry entry{};
      const std::string_view etoken = ev.raw_json_token();
      const char* start = etoken.data();
      started_ = start;
      started_index_ = index_;
      if (!IsNull(ev, etoken)) {
        if (etoken.empty() || etoken[0] != '{') {
          std::string where;
          AppendQuoted(where, Fields<Entry>::kList);
          where += '[' + std::to_string(index_) + ']';
          return TypeFailure(where, "an object", etoken);
        }
        sj::object obj;
        if (const error_code e = ev.get_object().get(obj)) return SyntaxFailure(e);
        unsigned read = 0;
        for (auto member : obj) {
          if (const error_code e = member.error()) return SyntaxFailure(e);
          sj::field&& field = std::move(member).value_unsafe();
          std::string_view key;
          if (const error_code e = KeyOf(field, &key, &scratch_.key)) {
            return SyntaxFailure(e);
          }
          Outcome f;
          const int n = Fields<Entry>::Read(key, field.value(), entry, scratch_,
                                            Where(Fields<Entry>::kList, index_, key), &f);
          if (f) return f;
          // Once every member read is in, the rest of the entry is skipped
          // without looking at its keys: most of a machine's 50-odd members
          // come after its zone and state. The first entry is read whole,
          // for its fingerprint.
          if (n >= 0 && (read |= 1u << n) == kAllMembers && index_ > 0) break;
        }
      }
      if (index_ == 0) {
        // The first entry's text, up to the token after it, tells a page
        // that repeats an earlier one.
        const char* end = nullptr;
        if (!ev.current_location().get(end) && end > start) {
          info_.first_entry =
              Fingerprint(std::string_view(start, static_cast<size_t>(end - start)));
          info_.repeated = earlier_ != nullptr && earlier_->count(info_.first_entry) > 0;
        }
      }
      if (!info_.repeated && sink_ != nullptr && *sink_) {
        (*sink_)(entry);
      }
      ++index_;
    }
    info_.entries = index_;
    return std::nullopt;
  }

  const PageInfo& info() const { return info_; }
  // The start of the last element taken from the list and its place (all
  // elements before it were read to their end); null before the first.
  const char* started() const { return started_; }
  size_t started_index() const { return started_index_; }

 private:
  static constexpr unsigned kAllMembers = (1u << Fields<Entry>::kMembers) - 1;

  // Reads one member of the error record into `err`; other keys are left.
  Outcome ErrorMember(std::string_view key, sj::value v, ApiError* err) {
    if (key == "errorcode") return ReadInt(v, &err->errorcode, Where("errorcode"));
    if (key == "cserrorcode") return ReadInt(v, &err->cserrorcode, Where("cserrorcode"));
    if (key == "errortext") {
      std::string_view text;
      if (Outcome f = ReadText(v, &text, &scratch_.text[0], Where("errortext"))) return f;
      // Copied at once: a later member could reuse the scratch space.
      err->errortext.assign(text);
    }
    return std::nullopt;
  }

  Outcome Entries(sj::value v) {
    const std::string_view token = v.raw_json_token();
    if (IsNull(v, token)) return std::nullopt;
    if (token.empty() || token[0] != '[') {
      std::string where;
      AppendQuoted(where, Fields<Entry>::kList);
      return TypeFailure(where, "an array", token);
    }
    sj::array arr;
    if (const error_code e = v.get_array().get(arr)) return SyntaxFailure(e);
    return Elements(arr);
  }

  Scratch& scratch_;
  const EntrySink<Entry>* sink_;
  const PageFingerprints* earlier_;
  size_t index_;
  const char* started_ = nullptr;
  size_t started_index_ = 0;
  PageInfo info_;
  ApiError api_error_;
  bool api_error_seen_ = false;
};

// The text of the manager's error record, as an answer with an error status
// or a list answer that carries "errorcode" fails with.
std::string ApiErrorText(const ApiError& e);

}  // namespace tovo_mg::tovo::answer::internal
