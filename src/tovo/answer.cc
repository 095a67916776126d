#include "tovo/answer.h"

#include <simdjson.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "common/utf8.h"

namespace tovo {

static_assert(kAnswerPadding >= simdjson::SIMDJSON_PADDING);

// ---------------------------------------------------------------------------
// AnswerBuffer

AnswerBuffer::AnswerBuffer(std::string_view bytes) {
  if (!Append(bytes)) std::abort();  // only tests and benchmarks build these
}

AnswerBuffer::~AnswerBuffer() { std::free(data_); }

AnswerBuffer::AnswerBuffer(AnswerBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

AnswerBuffer& AnswerBuffer::operator=(AnswerBuffer&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

bool AnswerBuffer::Reserve(size_t n) {
  if (data_ != nullptr && n <= capacity_) return true;
  if (n > SIZE_MAX - kAnswerPadding) return false;
  void* p = std::realloc(data_, n + kAnswerPadding);
  if (p == nullptr) return false;
  data_ = static_cast<char*>(p);
  capacity_ = n;
  // Only the padding: zeroing the whole block would touch every page of a
  // large answer once more before the body is written into it.
  std::memset(data_ + size_, 0, kAnswerPadding);
  return true;
}

bool AnswerBuffer::Append(std::string_view bytes) {
  if (size_ + bytes.size() > capacity_ || data_ == nullptr) {
    // Doubling keeps the number of moves logarithmic when the length of the
    // answer is not known ahead.
    size_t want = capacity_ < 4096 ? 4096 : capacity_ * 2;
    if (want < size_ + bytes.size()) want = size_ + bytes.size();
    if (!Reserve(want)) return false;
  }
  if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  // The reader looks past the end; stale bytes there could pass for JSON.
  std::memset(data_ + size_, 0, kAnswerPadding);
  return true;
}

void AnswerBuffer::Release() {
  std::free(data_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

// ---------------------------------------------------------------------------
// Reading

namespace {

namespace sj = simdjson::ondemand;
using simdjson::error_code;

// A failure on the way through an answer. Syntax failures abandon the
// document; decode failures name the member that did not fit.
struct Failure {
  std::string text;
};

using Outcome = std::optional<Failure>;

Failure SyntaxFailure(error_code e) {
  return {std::string("invalid JSON answer: ") + simdjson::error_message(e)};
}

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

// Decodes the JSON string whose content starts at `p` (just after the opening
// quote) into `out`. The reader has already checked that the string is closed
// and that the bytes are valid UTF-8. An escaped lone surrogate becomes U+FFFD,
// as a byte sequence that is not valid UTF-8 does. False on a bad escape.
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

// The text of a string whose content starts at `p`. Most texts hold no
// escape and are returned as a view into the answer, without a copy; the
// others are decoded into `scratch`.
bool StringContent(const char* p, std::string_view* text,
                   std::string* scratch) {
  const char* q = p;
  while (*q != '"' && *q != '\\') ++q;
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
error_code KeyOf(sj::field& field, std::string_view* key,
                 std::string* scratch) {
  return StringContent(field.key().raw(), key, scratch)
             ? error_code::SUCCESS
             : error_code::STRING_ERROR;
}

bool IsJsonBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A null member leaves the target as it was.
bool IsNull(sj::value& v, std::string_view token) {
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

  std::string str() const {
    std::string where;
    if (!list_.empty()) {
      AppendQuoted(where, list_);
      where += '[' + std::to_string(index_) + "].";
    }
    AppendQuoted(where, member_);
    return where;
  }

 private:
  std::string_view list_;
  size_t index_ = 0;
  std::string_view member_;
};

Outcome TypeFailure(std::string_view where, const char* want,
                    std::string_view token) {
  std::string text = "cannot decode the answer: ";
  text += where;
  text += ": expected ";
  text += want;
  text += ", found ";
  text += KindOf(token);
  return Failure{std::move(text)};
}

// Reads a text member into `out`.
Outcome ReadText(sj::value& v, std::string_view* out, std::string* scratch,
                 const Where& where) {
  const std::string_view token = v.raw_json_token();
  if (!token.empty() && token[0] == '"') {
    if (StringContent(token.data() + 1, out, scratch)) return std::nullopt;
    return Failure{"invalid JSON answer: bad escape in string at " +
                   where.str()};
  }
  if (IsNull(v, token)) return std::nullopt;
  return TypeFailure(where.str(), "a string", token);
}

// Reads a 64-bit integer member into `out`.
Outcome ReadInt(sj::value& v, int64_t* out, const Where& where) {
  const std::string_view token = v.raw_json_token();
  if (IsNull(v, token)) return std::nullopt;
  int64_t n = 0;
  if (const error_code e = v.get_int64().get(n)) {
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

// Scratch space for the texts of one entry that hold escapes.
struct Scratch {
  std::string key;
  std::array<std::string, 4> text;
};

// The members each entry type reads. Read returns the member's number (below
// kMembers), or -1 for a member it does not read, which stays unread; a
// member of the wrong type sets `failure`.
template <class Entry>
struct Fields;

template <>
struct Fields<ZoneEntry> {
  static constexpr std::string_view kList = "zone";
  static constexpr int kMembers = 2;
  static int Read(std::string_view key, sj::value& v, ZoneEntry& e, Scratch& s,
                  const Where& w, Outcome* failure) {
    if (key == "id") return *failure = ReadText(v, &e.id, &s.text[0], w), 0;
    if (key == "name") return *failure = ReadText(v, &e.name, &s.text[1], w), 1;
    return -1;
  }
};

template <>
struct Fields<VirtualMachineEntry> {
  static constexpr std::string_view kList = "virtualmachine";
  static constexpr int kMembers = 2;
  static int Read(std::string_view key, sj::value& v, VirtualMachineEntry& e,
                  Scratch& s, const Where& w, Outcome* failure) {
    if (key == "zoneid") {
      return *failure = ReadText(v, &e.zoneid, &s.text[0], w), 0;
    }
    if (key == "state") {
      return *failure = ReadText(v, &e.state, &s.text[1], w), 1;
    }
    return -1;
  }
};

template <>
struct Fields<CapacityEntry> {
  static constexpr std::string_view kList = "capacity";
  static constexpr int kMembers = 5;
  static int Read(std::string_view key, sj::value& v, CapacityEntry& e,
                  Scratch& s, const Where& w, Outcome* failure) {
    if (key == "type") return *failure = ReadInt(v, &e.type, w), 0;
    if (key == "zoneid") {
      return *failure = ReadText(v, &e.zoneid, &s.text[0], w), 1;
    }
    if (key == "capacityused") {
      return *failure = ReadInt(v, &e.capacityused, w), 2;
    }
    if (key == "capacitytotal") {
      return *failure = ReadInt(v, &e.capacitytotal, w), 3;
    }
    if (key == "percentused") {
      return *failure = ReadText(v, &e.percentused, &s.text[1], w), 4;
    }
    return -1;
  }
};

template <>
struct Fields<StoragePoolEntry> {
  static constexpr std::string_view kList = "storagepool";
  static constexpr int kMembers = 4;
  static int Read(std::string_view key, sj::value& v, StoragePoolEntry& e,
                  Scratch& s, const Where& w, Outcome* failure) {
    if (key == "zoneid") {
      return *failure = ReadText(v, &e.zoneid, &s.text[0], w), 0;
    }
    if (key == "state") {
      return *failure = ReadText(v, &e.state, &s.text[1], w), 1;
    }
    if (key == "type") return *failure = ReadText(v, &e.type, &s.text[2], w), 2;
    if (key == "path") return *failure = ReadText(v, &e.path, &s.text[3], w), 3;
    return -1;
  }
};

uint64_t Fingerprint(std::string_view bytes) {
  // FNV-1a: only compares first entries of pages, no adversary to resist.
  uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h == 0 ? 1 : h;
}

// One pass over one answer. Lives for one Fold call.
template <class Entry>
class Walk {
 public:
  Walk(Scratch& scratch, const EntrySink<Entry>& sink,
       const PageFingerprints* folded)
      : scratch_(scratch), sink_(sink), folded_(folded) {}

  // Decodes the unwrapped value as a list answer.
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
      if (const error_code e = std::move(member).get(field))
        return SyntaxFailure(e);
      std::string_view key;
      if (const error_code e = KeyOf(field, &key, &scratch_.key))
        return SyntaxFailure(e);
      if (key == "count") {
        if (Outcome f = ReadInt(field.value(), &info_.count, Where("count")))
          return f;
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
    std::string_view text;
    for (auto member : obj) {
      sj::field field;
      if (const error_code e = std::move(member).get(field))
        return SyntaxFailure(e);
      std::string_view key;
      if (const error_code e = KeyOf(field, &key, &scratch_.key))
        return SyntaxFailure(e);
      if (key == "errorcode") {
        if (Outcome f =
                ReadInt(field.value(), &err->errorcode, Where("errorcode")))
          return f;
      } else if (key == "cserrorcode") {
        if (Outcome f =
                ReadInt(field.value(), &err->cserrorcode, Where("cserrorcode")))
          return f;
      } else if (key == "errortext") {
        if (Outcome f = ReadText(field.value(), &text, &scratch_.text[0],
                                 Where("errortext")))
          return f;
        // Copied at once: a later member could reuse the scratch space.
        err->errortext.assign(text);
      }
    }
    return std::nullopt;
  }

  const PageInfo& info() const { return info_; }

 private:
  static constexpr unsigned kAllMembers = (1u << Fields<Entry>::kMembers) - 1;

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
    size_t index = 0;
    for (auto element : arr) {
      sj::value ev;
      if (const error_code e = std::move(element).get(ev))
        return SyntaxFailure(e);
      Entry entry{};
      const std::string_view etoken = ev.raw_json_token();
      const char* start = etoken.data();
      if (!IsNull(ev, etoken)) {
        if (etoken.empty() || etoken[0] != '{') {
          std::string where;
          AppendQuoted(where, Fields<Entry>::kList);
          where += '[' + std::to_string(index) + ']';
          return TypeFailure(where, "an object", etoken);
        }
        sj::object obj;
        if (const error_code e = ev.get_object().get(obj))
          return SyntaxFailure(e);
        unsigned read = 0;
        for (auto member : obj) {
          sj::field field;
          if (const error_code e = std::move(member).get(field)) {
            return SyntaxFailure(e);
          }
          std::string_view key;
          if (const error_code e = KeyOf(field, &key, &scratch_.key)) {
            return SyntaxFailure(e);
          }
          Outcome f;
          const int n =
              Fields<Entry>::Read(key, field.value(), entry, scratch_,
                                  Where(Fields<Entry>::kList, index, key), &f);
          if (f) return f;
          // Once every member read is in, the rest of the entry is skipped
          // without looking at its keys: most of a machine's 50-odd members
          // come after its zone and state. The first entry is read whole,
          // for its fingerprint.
          if (n >= 0 && (read |= 1u << n) == kAllMembers && index > 0) break;
        }
      }
      if (index == 0) {
        // The first entry's text, up to the token after it, tells a page
        // that repeats an earlier one.
        const char* end = nullptr;
        if (!ev.current_location().get(end) && end > start) {
          info_.first_entry = Fingerprint(
              std::string_view(start, static_cast<size_t>(end - start)));
          info_.repeated =
              folded_ != nullptr && folded_->count(info_.first_entry) > 0;
        }
      }
      if (!info_.repeated && sink_) sink_(entry);
      ++index;
    }
    info_.entries = index;
    return std::nullopt;
  }

  Scratch& scratch_;
  const EntrySink<Entry>& sink_;
  const PageFingerprints* folded_;
  PageInfo info_;
};

// The text for an answer that does not even start like JSON (a proxy's HTML
// page, say).
std::optional<Failure> StartFailure(std::string_view body) {
  size_t i = 0;
  while (i < body.size() && IsJsonBlank(body[i])) ++i;
  if (i == body.size()) return Failure{"invalid JSON answer: empty answer"};
  const char c = body[i];
  if (c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') ||
      c == 't' || c == 'f' || c == 'n') {
    return std::nullopt;
  }
  std::string text = "invalid JSON answer: invalid character ";
  if (c >= 0x20 && c < 0x7F) {
    text += '\'';
    text += c;
    text += '\'';
  } else {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto u = static_cast<unsigned char>(c);
    text += "0x";
    text += kHex[u >> 4];
    text += kHex[u & 0xF];
  }
  text += " at offset " + std::to_string(i);
  return Failure{std::move(text)};
}

}  // namespace

struct AnswerReader::Impl {
  sj::parser parser;
  Scratch scratch;
};

AnswerReader::AnswerReader() : impl_(std::make_unique<Impl>()) {}
AnswerReader::~AnswerReader() = default;

template <class Entry>
std::string_view ListMember() {
  return Fields<Entry>::kList;
}

template <class Entry>
common::Result<PageInfo> AnswerReader::Fold(int status, AnswerBuffer& body,
                                            const EntrySink<Entry>& sink,
                                            const PageFingerprints* folded) {
  if (std::optional<Failure> f = StartFailure(body.view())) {
    return common::Error(std::move(f->text));
  }
  sj::document doc;
  error_code e =
      impl_->parser.iterate(body.data(), body.size(), body.allocated())
          .get(doc);
  if (e == error_code::UTF8_ERROR) {
    // The slow path, taken only for answers that need it.
    AnswerBuffer repaired(common::RepairUtf8(body.view()));
    body = std::move(repaired);
    e = impl_->parser.iterate(body.data(), body.size(), body.allocated())
            .get(doc);
  }
  if (e) return common::Error(SyntaxFailure(e).text);

  sj::object root;
  if ((e = doc.get_object().get(root))) {
    if (e == error_code::INCORRECT_TYPE) {
      bool null = false;
      if (!doc.is_null().get(null) && null) {
        // A null answer has no member to take.
        return common::Error("Unable to extract the raw value from:\n\n" +
                             std::string(body.view()) + "\n\n");
      }
      return common::Error("invalid JSON answer: the answer is not an object");
    }
    return common::Error(SyntaxFailure(e).text);
  }

  Walk<Entry> walk(impl_->scratch, sink, folded);
  ApiError api_error;
  bool seen_count = false;
  bool have_value = false;
  char chosen_kind = 0;      // first byte of the chosen member's value
  bool empty_array = false;  // the chosen member is an empty array
  std::string chosen_key;    // for error texts
  Outcome outcome;
  Outcome deferred;  // a failure inside the first element of an array

  for (auto member : root) {
    sj::field field;
    if ((e = std::move(member).get(field))) {
      return common::Error(SyntaxFailure(e).text);
    }
    std::string_view key;
    if ((e = KeyOf(field, &key, &impl_->scratch.key))) {
      return common::Error(SyntaxFailure(e).text);
    }
    if (key == "count") {
      seen_count = true;
      continue;
    }
    // The manager sends one member; of several, the first is taken.
    if (have_value) continue;
    have_value = true;
    chosen_key.assign(key);
    sj::value v = field.value();
    const std::string_view token = v.raw_json_token();
    chosen_kind = token.empty() ? 0 : token[0];
    // Beside "count" the member is a list whose first element is the answer.
    // Whether "count" is there may only show after this member, so an array
    // is read that way now and judged at the end.
    if (chosen_kind == '[') {
      sj::array arr;
      if ((e = v.get_array().get(arr))) {
        return common::Error(SyntaxFailure(e).text);
      }
      empty_array = true;
      for (auto element : arr) {
        sj::value first;
        if ((e = std::move(element).get(first))) {
          return common::Error(SyntaxFailure(e).text);
        }
        empty_array = false;
        outcome =
            status == 200 ? walk.List(first) : walk.Error(first, &api_error);
        break;  // the other elements are skipped by the walk to the end
      }
    } else {
      outcome = status == 200 ? walk.List(v) : walk.Error(v, &api_error);
    }
    if (outcome) {
      // Without "count" the array itself is the answer and the failure is
      // that; keep going to learn whether "count" follows.
      if (chosen_kind != '[' || seen_count) {
        return common::Error(std::move(outcome->text));
      }
      deferred = std::move(outcome);
      outcome.reset();
    }
  }

  // Only one complete document may be there: a cut answer or a second
  // document after the first is an error, even past the members read.
  const char* rest = nullptr;
  if ((e = doc.current_location().get(rest)) != error_code::OUT_OF_BOUNDS) {
    return common::Error(
        "invalid JSON answer: unexpected content after the answer");
  }

  if (!have_value) {
    return common::Error("Unable to extract the raw value from:\n\n" +
                         std::string(body.view()) + "\n\n");
  }
  if (seen_count && chosen_kind != '[') {
    return common::Error("cannot unwrap the answer: member \"" + chosen_key +
                         "\" beside \"count\" is " +
                         KindOf(std::string_view(&chosen_kind, 1)) +
                         ", not an array");
  }
  if (seen_count && empty_array) {
    return common::Error("cannot unwrap the answer: member \"" + chosen_key +
                         "\" beside \"count\" is an empty array");
  }
  if (!seen_count && chosen_kind == '[') {
    return common::Error(
        "cannot decode the answer: the unwrapped answer is an array, not an "
        "object");
  }
  if (deferred) return common::Error(std::move(deferred->text));
  if (status != 200) {
    return common::Error(
        "CloudStack API error " + std::to_string(api_error.errorcode) +
        " (CSExceptionErrorCode: " + std::to_string(api_error.cserrorcode) +
        "): " + api_error.errortext);
  }
  return walk.info();
}

#define TOVO_INSTANTIATE_FOLD(Entry)                                         \
  template common::Result<PageInfo> AnswerReader::Fold<Entry>(               \
      int, AnswerBuffer&, const EntrySink<Entry>&, const PageFingerprints*); \
  template std::string_view ListMember<Entry>();

TOVO_INSTANTIATE_FOLD(ZoneEntry)
TOVO_INSTANTIATE_FOLD(VirtualMachineEntry)
TOVO_INSTANTIATE_FOLD(CapacityEntry)
TOVO_INSTANTIATE_FOLD(StoragePoolEntry)

#undef TOVO_INSTANTIATE_FOLD

}  // namespace tovo
