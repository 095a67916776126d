#include "tovo/answer.h"

#include <simdjson.h>
#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/utf8.h"

namespace tovo {

static_assert(kAnswerPadding >= simdjson::SIMDJSON_PADDING);

// ---------------------------------------------------------------------------
// AnswerBuffer

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
// Blocks of this size and more are mappings of their own, so that their
// memory goes back to the system when freed. From malloc it might not: once
// a large block was freed, glibc serves the next ones from a heap, and the
// free top of a thread's heap stays resident.
constexpr size_t kMapFrom = size_t{1} << 20;

std::atomic<uint64_t> g_epochs{0};

// Pages are faulted in at most this far ahead of the bytes written, so that a
// Content-Length far larger than the body costs address space, not memory.
constexpr size_t kPrefaultAhead = size_t{32} << 20;
// One request to the kernel faults in this much.
constexpr size_t kPrefaultStep = size_t{4} << 20;

}  // namespace

// Runs while the mapping stays where it is: stopped (and joined) before the
// mapping is moved, grown or unmapped.
struct AnswerBuffer::Prefault {
  Prefault(char* data, size_t length)
      : thread([this, data, length] { Run(data, length); }) {}
  ~Prefault() {
    stop.store(true, std::memory_order_relaxed);
    thread.join();
  }

  void Run(char* data, size_t length) {
    size_t done = 0;
    while (done < length && !stop.load(std::memory_order_relaxed)) {
      const size_t limit = written.load(std::memory_order_relaxed) + kPrefaultAhead;
      if (done >= limit) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      const size_t end = std::min({length, limit, done + kPrefaultStep});
      // Faults pages in as a write would, without writing: bytes the writer
      // put there already stay as they are. Kernels before 5.14 refuse it;
      // the writer then faults the pages in itself.
      if (madvise(data + done, end - done, MADV_POPULATE_WRITE) != 0) return;
      done = end;
    }
  }

  std::atomic<size_t> written{0};  // bytes the owner has written so far
  std::atomic<bool> stop{false};
  std::thread thread;  // last: starts once the members above are made
};

uint64_t AnswerBuffer::NextEpoch() {
  return g_epochs.fetch_add(1, std::memory_order_relaxed) + 1;
}

AnswerBuffer::AnswerBuffer() = default;

AnswerBuffer::AnswerBuffer(std::string_view bytes) {
  if (!Append(bytes)) std::abort();  // only tests and benchmarks build these
}

AnswerBuffer::~AnswerBuffer() { Free(); }

AnswerBuffer::AnswerBuffer(AnswerBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, 0)),
      epoch_(std::exchange(other.epoch_, NextEpoch())),
      prefault_(std::move(other.prefault_)) {}

AnswerBuffer& AnswerBuffer::operator=(AnswerBuffer&& other) noexcept {
  if (this != &other) {
    Free();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
    prefault_ = std::move(other.prefault_);
    epoch_ = NextEpoch();
    other.epoch_ = NextEpoch();
  }
  return *this;
}

void AnswerBuffer::StopPrefault() { prefault_.reset(); }

void AnswerBuffer::Free() {
  StopPrefault();
  if (data_ == nullptr) return;
  if (mapped_ != 0) {
    munmap(data_, mapped_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  mapped_ = 0;
}

bool AnswerBuffer::Reserve(size_t n) {
  if (data_ != nullptr && n <= capacity_) return true;
  if (n > SIZE_MAX - kAnswerPadding - kHugePage) return false;
  const size_t bytes = n + kAnswerPadding;
  if (bytes < kMapFrom) {
    // A mapped block is never smaller than this, so this one came from malloc.
    void* p = std::realloc(data_, bytes);
    if (p == nullptr) return false;
    data_ = static_cast<char*>(p);
    capacity_ = n;
  } else {
    const size_t len = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    StopPrefault();
    void* p;
    if (mapped_ != 0) {
      p = mremap(data_, mapped_, len, MREMAP_MAYMOVE);
      if (p == MAP_FAILED) return false;
    } else {
      p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) return false;
      if (size_ != 0) std::memcpy(p, data_, size_);
      std::free(data_);
    }
    // Only a hint: without huge pages everything works the same, slower.
    madvise(p, len, MADV_HUGEPAGE);
    data_ = static_cast<char*>(p);
    mapped_ = len;
    capacity_ = len - kAnswerPadding;
    // A thread that cannot start leaves the faults to the writer.
    try {
      prefault_ = std::make_unique<Prefault>(data_, len);
      prefault_->written.store(size_, std::memory_order_relaxed);
    } catch (const std::exception&) {
      prefault_.reset();
    }
  }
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
  if (prefault_) prefault_->written.store(size_, std::memory_order_relaxed);
  // The reader looks past the end; stale bytes there could pass for JSON.
  std::memset(data_ + size_, 0, kAnswerPadding);
  return true;
}

void AnswerBuffer::Clear() {
  size_ = 0;
  epoch_ = NextEpoch();
  if (data_ != nullptr) std::memset(data_, 0, kAnswerPadding);
}

void AnswerBuffer::Release() {
  Free();
  size_ = 0;
  capacity_ = 0;
  epoch_ = NextEpoch();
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

// The first '"' or '\\' at or after `p`, inside a string the reader found
// closed. Sixteen bytes at a time: the closing quote, and the padding behind
// every document, keep the loads inside the buffer.
const char* QuoteOrBackslash(const char* p) {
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
bool StringContent(const char* p, std::string_view* text, std::string* scratch) {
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
error_code KeyOf(sj::field& field, std::string_view* key, std::string* scratch) {
  return StringContent(field.key().raw(), key, scratch) ? error_code::SUCCESS
                                                        : error_code::STRING_ERROR;
}

bool IsJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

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

Outcome TypeFailure(std::string_view where, const char* want, std::string_view token) {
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
bool PlainInt(std::string_view token, int64_t* out) {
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

Outcome ReadInt(sj::value& v, int64_t* out, const Where& where) {
  const std::string_view token = v.raw_json_token();
  if (PlainInt(token, out)) return std::nullopt;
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

// `n`, and the failure if there is one.
int Take(Outcome&& outcome, Outcome* failure, int n) {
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
  static constexpr int kMembers = 2;
  static constexpr std::array<std::string_view VirtualMachineEntry::*, 2> kTexts = {
      &VirtualMachineEntry::zoneid, &VirtualMachineEntry::state};
  static int Read(std::string_view key, sj::value& v, VirtualMachineEntry& e, Scratch& s,
                  const Where& w, Outcome* failure) {
    if (key == "zoneid") {
      return Take(ReadText(v, &e.zoneid, &s.text[0], w), failure, 0);
    }
    if (key == "state") {
      return Take(ReadText(v, &e.state, &s.text[1], w), failure, 1);
    }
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

uint64_t Fingerprint(std::string_view bytes) {
  // FNV-1a: only compares first entries of pages, no adversary to resist.
  uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h == 0 ? 1 : h;
}

// ---------------------------------------------------------------------------
// Entries kept aside until a windowed answer proved sound

// Gives blocks of kMapFrom bytes and more as mappings of their own (see
// kMapFrom), smaller ones from operator new.
template <class T>
struct MappedAllocator {
  using value_type = T;
  MappedAllocator() = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U>&) {}  // NOLINT(runtime/explicit)

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    const size_t bytes = n * sizeof(T);
    if (bytes < kMapFrom) return static_cast<T*>(::operator new(bytes));
    void* p =
        mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kMapFrom) {
      ::operator delete(p);
    } else {
      munmap(p, bytes);
    }
  }
  template <class U>
  bool operator==(const MappedAllocator<U>&) const {
    return true;
  }
};

// Where a kept text lives: in the answer, in the small document of the rest
// of it, or in the stash's own copy (texts that held escapes). Offsets rather
// than pointers, since the answer may move while more of it arrives.
enum class Space : uint64_t { kAnswer = 0, kRest = 1, kCopy = 2 };

struct TextRef {
  uint64_t at = 0;  // offset, and the space in the top two bits
  uint64_t size = 0;
};

template <class Entry>
class Stash {
 public:
  // Views into [base, base + size) are kept as offsets into `space`.
  void Place(const char* base, size_t size, Space space) {
    base_ = reinterpret_cast<uintptr_t>(base);
    size_ = size;
    space_ = space;
  }

  void Add(const Entry& entry) {
    Kept k{entry, {}};
    for (size_t i = 0; i < kTexts; ++i) k.refs[i] = Ref(entry.*Texts()[i]);
    kept_.push_back(k);
  }

  size_t size() const { return kept_.size(); }
  void Truncate(size_t n) {
    if (n < kept_.size()) kept_.resize(n);
  }

  // Empties the stash; a large one gives its memory back.
  void Clear() {
    if (kept_.capacity() > 4096) {
      decltype(kept_)().swap(kept_);
    } else {
      kept_.clear();
    }
    decltype(copies_)().swap(copies_);
  }

  template <class Fn>
  void HandOver(const char* answer, const char* rest, const Fn& fn) const {
    for (const Kept& k : kept_) {
      Entry e = k.entry;
      for (size_t i = 0; i < kTexts; ++i) {
        e.*Texts()[i] = Resolve(k.refs[i], answer, rest);
      }
      fn(e);
    }
  }

 private:
  static constexpr auto& Texts() { return Fields<Entry>::kTexts; }
  static constexpr size_t kTexts = Fields<Entry>::kTexts.size();
  static constexpr int kSpaceShift = 62;

  struct Kept {
    Entry entry;
    std::array<TextRef, kTexts> refs;
  };

  TextRef Ref(std::string_view text) {
    if (text.empty()) return {};
    const auto p = reinterpret_cast<uintptr_t>(text.data());
    if (p >= base_ && p - base_ <= size_ && text.size() <= size_ - (p - base_)) {
      return {(static_cast<uint64_t>(space_) << kSpaceShift) | (p - base_), text.size()};
    }
    const uint64_t at = copies_.size();
    copies_.insert(copies_.end(), text.begin(), text.end());
    return {(static_cast<uint64_t>(Space::kCopy) << kSpaceShift) | at, text.size()};
  }

  std::string_view Resolve(const TextRef& r, const char* answer, const char* rest) const {
    if (r.size == 0) return {};
    const uint64_t at = r.at & ((uint64_t{1} << kSpaceShift) - 1);
    const char* base = answer;
    switch (static_cast<Space>(r.at >> kSpaceShift)) {
      case Space::kAnswer:
        break;
      case Space::kRest:
        base = rest;
        break;
      case Space::kCopy:
        base = copies_.data();
        break;
    }
    return {base + at, static_cast<size_t>(r.size)};
  }

  std::vector<Kept, MappedAllocator<Kept>> kept_;
  std::vector<char, MappedAllocator<char>> copies_;
  uintptr_t base_ = 0;
  size_t size_ = 0;
  Space space_ = Space::kAnswer;
};

// ---------------------------------------------------------------------------
// Walking an answer

// One pass over one answer, or over one window of its list. Lives for one
// document. Entries go to `sink` as they are read, or into `stash` when one is
// given. `first_index` is the place of the document's first list element in
// the whole list.
template <class Entry>
class Walk {
 public:
  Walk(Scratch& scratch, const EntrySink<Entry>* sink, const PageFingerprints* folded,
       size_t first_index, Stash<Entry>* stash)
      : scratch_(scratch),
        sink_(sink),
        folded_(folded),
        stash_(stash),
        index_(first_index) {}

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
      if (const error_code e = std::move(member).get(field)) return SyntaxFailure(e);
      std::string_view key;
      if (const error_code e = KeyOf(field, &key, &scratch_.key)) return SyntaxFailure(e);
      if (key == "count") {
        if (Outcome f = ReadInt(field.value(), &info_.count, Where("count"))) return f;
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
      if (const error_code e = std::move(member).get(field)) return SyntaxFailure(e);
      std::string_view key;
      if (const error_code e = KeyOf(field, &key, &scratch_.key)) return SyntaxFailure(e);
      if (key == "errorcode") {
        if (Outcome f = ReadInt(field.value(), &err->errorcode, Where("errorcode")))
          return f;
      } else if (key == "cserrorcode") {
        if (Outcome f = ReadInt(field.value(), &err->cserrorcode, Where("cserrorcode")))
          return f;
      } else if (key == "errortext") {
        if (Outcome f =
                ReadText(field.value(), &text, &scratch_.text[0], Where("errortext")))
          return f;
        // Copied at once: a later member could reuse the scratch space.
        err->errortext.assign(text);
      }
    }
    return std::nullopt;
  }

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
          info_.repeated = folded_ != nullptr && folded_->count(info_.first_entry) > 0;
        }
      }
      if (stash_ != nullptr) {
        stash_->Add(entry);
      } else if (!info_.repeated && sink_ != nullptr && *sink_) {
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
  const PageFingerprints* folded_;
  Stash<Entry>* stash_;
  size_t index_;
  const char* started_ = nullptr;
  size_t started_index_ = 0;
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

// Reads one whole answer. Without `repair` a body that is not valid UTF-8
// fails instead of being repaired.
template <class Entry>
common::Result<PageInfo> ReadAnswer(sj::parser& parser, int status, AnswerBuffer& body,
                                    Walk<Entry>& walk, bool repair) {
  if (std::optional<Failure> f = StartFailure(body.view())) {
    return common::Error(std::move(f->text));
  }
  sj::document doc;
  error_code e = parser.iterate(body.data(), body.size(), body.allocated()).get(doc);
  if (e == error_code::UTF8_ERROR && repair) {
    // The slow path, taken only for answers that need it.
    AnswerBuffer repaired(common::RepairUtf8(body.view()));
    body = std::move(repaired);
    e = parser.iterate(body.data(), body.size(), body.allocated()).get(doc);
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

  std::string scratch_key;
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
    if ((e = KeyOf(field, &key, &scratch_key))) {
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
        outcome = status == 200 ? walk.List(first) : walk.Error(first, &api_error);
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
    return common::Error("invalid JSON answer: unexpected content after the answer");
  }

  if (!have_value) {
    return common::Error("Unable to extract the raw value from:\n\n" +
                         std::string(body.view()) + "\n\n");
  }
  if (seen_count && chosen_kind != '[') {
    return common::Error("cannot unwrap the answer: member \"" + chosen_key +
                         "\" beside \"count\" is " +
                         KindOf(std::string_view(&chosen_kind, 1)) + ", not an array");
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

// ---------------------------------------------------------------------------
// Reading a large list answer in windows

// Small enough that a window and its index stay in the cache while it is
// read, and that little is left to read when the last byte arrives.
constexpr size_t kDefaultWindow = size_t{256} << 10;
// An answer is read in windows from this many windows' worth on (512 kB with
// the default window). Read whole, a larger answer would grow the parser's
// buffers with it, and the memory of those stays in the process's heap once
// freed; read in windows, they stay the size of a window.
constexpr size_t kWindowsFrom = 2;
// The head of an answer is this long at most before its list starts.
constexpr size_t kMaxHead = size_t{64} << 10;
// Beyond this the rest of an answer after its last window is not copied into
// a document of its own; the whole answer is read in one piece instead.
constexpr size_t kMaxRest = size_t{16} << 20;
// A parser that grew beyond this for one answer gives its buffers back at
// once; the pages of a paged list are read with the same buffers.
constexpr size_t kKeptParserCapacity = size_t{8} << 20;
// Between lists a parser keeps at most this much: enough for windows and the
// small answers, so that it is not made anew (and its memory scattered over
// the heap) on every scrape; not what a large answer read whole needed.
constexpr size_t kIdleParserCapacity = size_t{2} << 20;
// Blanks looked at around the separator of two entries.
constexpr int kSeparatorBlanks = 4;

enum class Head { kFound, kMore, kNo };

// Finds where the list member `name` of a list answer opens, by the common
// shape `{"<answer>":{<members with plain values>,"<name>":[<entry>`.
// Anything else (count first at the top, nested values before the list,
// escaped keys, an empty list) is kNo and left to the whole reading; kMore
// when the bytes end before the list's first entry starts. Sets `open` to
// the list's "[" and `first` to its first entry.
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

// The first separator of two entries, "}" "," "{" with a few blanks between,
// whose comma lies in [from, end) and whose "}" lies at `lowest` or later;
// true with `cut` at the comma. Most such places are where one entry ends and
// the next begins, but not all (a list of objects inside an entry, a text):
// the reading of the window tells. False with `resume` where a later search
// may start.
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

// The windowed reading of one list answer, fed as its body arrives.
template <class Entry>
class ListStream {
 public:
  void Reset() {
    phase_ = Phase::kIdle;
    epoch_ = 0;
    fed_ = 0;
    first_entry_ = 0;
    stash_.Clear();
  }

  // Whether this stream has seen all of `body` so far.
  bool Fed(const AnswerBuffer& body) const {
    return phase_ != Phase::kIdle && epoch_ == body.epoch() && fed_ == body.size();
  }

  // Counts the windows read in `windows`.
  void Feed(AnswerBuffer& body, sj::parser& parser, Scratch& scratch, size_t window,
            uint64_t* windows) {
    if (phase_ == Phase::kIdle || epoch_ != body.epoch() || body.size() < fed_) {
      Reset();
      phase_ = Phase::kHead;
      epoch_ = body.epoch();
      window_ = std::max<size_t>(window, 1);
      windows_from_ = window_ * kWindowsFrom;
    }
    fed_ = body.size();
    if (phase_ == Phase::kHead) {
      switch (FindList(body.view(), Fields<Entry>::kList, &open_, &next_)) {
        case Head::kMore:
          return;
        case Head::kNo:
          phase_ = Phase::kDead;
          return;
        case Head::kFound:
          phase_ = Phase::kList;
          search_ = next_ + window_;
          break;
      }
    }
    if (body.size() < windows_from_) return;
    while (phase_ == Phase::kList && search_ < body.size()) {
      size_t cut = 0;
      if (!FindCut(body.view(), next_, search_, &cut, &search_)) return;
      ReadWindow(body, cut, parser, scratch);
      ++*windows;
    }
  }

  // Finishes a fed answer: reads the rest after the last window together
  // with the head and hands every entry over. Nothing when the answer is
  // better read whole (nothing kept, too much left, anything failed).
  std::optional<common::Result<PageInfo>> Finish(AnswerBuffer& body, sj::parser& parser,
                                                 Scratch& scratch,
                                                 const EntrySink<Entry>& sink,
                                                 const PageFingerprints* folded) {
    if (!Fed(body) || phase_ != Phase::kList || stash_.size() == 0) {
      return std::nullopt;
    }
    const std::string_view all = body.view();
    const size_t rest = all.size() - next_;
    if (rest > kMaxRest) return std::nullopt;
    AnswerBuffer doc;
    if (!doc.Reserve(open_ + 1 + rest) || !doc.Append(all.substr(0, open_ + 1)) ||
        !doc.Append(all.substr(next_))) {
      return std::nullopt;
    }
    Walk<Entry> walk(scratch, nullptr, nullptr, stash_.size(), &stash_);
    stash_.Place(doc.data(), doc.size(), Space::kRest);
    common::Result<PageInfo> r = ReadAnswer(parser, 200, doc, walk, /*repair=*/false);
    if (!r.ok()) return std::nullopt;
    PageInfo info = r.value();
    info.first_entry = first_entry_;
    info.repeated =
        folded != nullptr && first_entry_ != 0 && folded->count(first_entry_) > 0;
    if (!info.repeated && sink) stash_.HandOver(body.data(), doc.data(), sink);
    return info;
  }

 private:
  enum class Phase { kIdle, kHead, kList, kDead };

  // Reads the entries from next_ up to the separator at `cut` as the
  // document "[" entries "]", written over the bytes before next_ and the
  // comma at `cut`, with zeroed padding behind; all are put back after.
  void ReadWindow(AnswerBuffer& body, size_t cut, sj::parser& parser, Scratch& scratch) {
    char* d = body.mutable_data();
    const size_t start = next_ - 1;  // the list's "[" or a byte after it
    const size_t end = cut + 1;
    struct Restore {
      char* d;
      size_t start, cut, end;
      char open;
      char tail[kAnswerPadding];
      ~Restore() {
        d[start] = open;
        d[cut] = ',';
        std::memcpy(d + end, tail, kAnswerPadding);
      }
    } restore{d, start, cut, end, d[start], {}};
    std::memcpy(restore.tail, d + end, kAnswerPadding);
    d[start] = '[';
    d[cut] = ']';
    std::memset(d + end, 0, kAnswerPadding);

    const size_t kept = stash_.size();
    stash_.Place(d, body.size(), Space::kAnswer);
    Walk<Entry> walk(scratch, nullptr, nullptr, kept, &stash_);
    bool whole = false;
    sj::document doc;
    const error_code e =
        parser.iterate(d + start, end - start, end - start + kAnswerPadding).get(doc);
    if (e == error_code::UTF8_ERROR) {
      // Repairing is for the whole reading.
      phase_ = Phase::kDead;
      stash_.Truncate(kept);
      return;
    }
    if (!e) {
      sj::array arr;
      const char* location = nullptr;
      whole = !doc.get_array().get(arr) && !walk.Elements(arr) &&
              doc.current_location().get(location) == error_code::OUT_OF_BOUNDS;
    }
    if (whole) {
      // Blanks before the next entry are read with it.
      next_ = end;
    } else if (walk.started() != nullptr && walk.started_index() > kept) {
      // Entries before the last one taken were read to their end: keep them
      // and start the next window at that one.
      stash_.Truncate(walk.started_index());
      next_ = static_cast<size_t>(walk.started() - d);
    } else {
      // Not even one entry: a wrong cut (inside a text or an entry), an
      // entry longer than the window, or a fault in the entry. Try again
      // with twice the window; at the end the rest is read with the head.
      // Past what the rest may be, the answer is left to the whole reading
      // (which also names a fault as it would without windows).
      stash_.Truncate(kept);
      window_ *= 2;
      if (window_ > kMaxRest) {
        phase_ = Phase::kDead;
        return;
      }
    }
    if (kept == 0 && stash_.size() > 0) first_entry_ = walk.info().first_entry;
    search_ = next_ + window_;
  }

  Phase phase_ = Phase::kIdle;
  uint64_t epoch_ = 0;  // of the body being fed
  size_t fed_ = 0;      // its bytes seen so far
  size_t window_ = kDefaultWindow;
  size_t windows_from_ = kDefaultWindow * kWindowsFrom;  // answer size
  size_t open_ = 0;                                      // the list's "["
  size_t next_ = 0;                                      // the first entry not yet read
  size_t search_ = 0;  // where the search for the next cut goes on
  uint64_t first_entry_ = 0;
  Stash<Entry> stash_;
};

}  // namespace

struct AnswerReader::Impl {
  sj::parser parser;
  Scratch scratch;
  size_t window = kDefaultWindow;
  uint64_t windows = 0;
  ListStream<ZoneEntry> zones;
  ListStream<VirtualMachineEntry> machines;
  ListStream<CapacityEntry> capacities;
  ListStream<StoragePoolEntry> pools;

  template <class Entry>
  ListStream<Entry>& Stream() {
    if constexpr (std::is_same_v<Entry, ZoneEntry>) {
      return zones;
    } else if constexpr (std::is_same_v<Entry, VirtualMachineEntry>) {
      return machines;
    } else if constexpr (std::is_same_v<Entry, CapacityEntry>) {
      return capacities;
    } else {
      return pools;
    }
  }

  // Buffers sized for one large answer go back to the system rather than
  // sit idle until the next scrape.
  void Trim(size_t keep = kKeptParserCapacity) {
    if (parser.capacity() > keep) parser = sj::parser();
  }
};

AnswerReader::AnswerReader() : impl_(std::make_unique<Impl>()) {}
AnswerReader::~AnswerReader() = default;

void AnswerReader::Drop() {
  impl_->zones.Reset();
  impl_->machines.Reset();
  impl_->capacities.Reset();
  impl_->pools.Reset();
  impl_->Trim(kIdleParserCapacity);
}

size_t AnswerReader::window() const { return impl_->window; }
uint64_t AnswerReader::windows() const { return impl_->windows; }
void AnswerReader::set_window(size_t bytes) {
  impl_->window = std::max<size_t>(bytes, 1);
}

template <class Entry>
std::string_view ListMember() {
  return Fields<Entry>::kList;
}

template <class Entry>
void AnswerReader::Feed(int status, AnswerBuffer& body) {
  ListStream<Entry>& stream = impl_->Stream<Entry>();
  if (status != 200) {
    stream.Reset();
    return;
  }
  stream.Feed(body, impl_->parser, impl_->scratch, impl_->window, &impl_->windows);
}

template <class Entry>
common::Result<PageInfo> AnswerReader::Fold(int status, AnswerBuffer& body,
                                            const EntrySink<Entry>& sink,
                                            const PageFingerprints* folded) {
  Impl& im = *impl_;
  ListStream<Entry>& stream = im.Stream<Entry>();
  std::optional<common::Result<PageInfo>> windowed;
  if (status == 200) {
    if (!stream.Fed(body) && body.size() >= kWindowsFrom * im.window) {
      stream.Reset();
      stream.Feed(body, im.parser, im.scratch, im.window, &im.windows);
    }
    windowed = stream.Finish(body, im.parser, im.scratch, sink, folded);
  }
  stream.Reset();
  if (windowed) {
    im.Trim();
    return std::move(*windowed);
  }
  Walk<Entry> walk(im.scratch, &sink, folded, 0, nullptr);
  common::Result<PageInfo> r = ReadAnswer(im.parser, status, body, walk, /*repair=*/true);
  im.Trim();
  return r;
}

#define TOVO_INSTANTIATE_FOLD(Entry)                                         \
  template common::Result<PageInfo> AnswerReader::Fold<Entry>(               \
      int, AnswerBuffer&, const EntrySink<Entry>&, const PageFingerprints*); \
  template void AnswerReader::Feed<Entry>(int, AnswerBuffer&);               \
  template std::string_view ListMember<Entry>();

TOVO_INSTANTIATE_FOLD(ZoneEntry)
TOVO_INSTANTIATE_FOLD(VirtualMachineEntry)
TOVO_INSTANTIATE_FOLD(CapacityEntry)
TOVO_INSTANTIATE_FOLD(StoragePoolEntry)

#undef TOVO_INSTANTIATE_FOLD

}  // namespace tovo
