#pragma once

// Reading a large list answer in windows while it arrives: the entries are
// taken a window of about 256 KiB at a time, each window parsed as a
// document of its own ("[" entries "]", written in place over the separators
// around it and put back afterwards), so that the JSON reader's index covers
// one window rather than the whole answer and a window is read while it is
// still in the cache. The entries are kept aside (their texts as offsets
// into the answer) and handed over only once the answer's head and the rest
// after the last window, read as one small document, proved the whole
// answer sound. Whatever does not fit this way of reading is left to the
// whole reading, so both give the same entries, page facts and errors.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "tovo/answer/whole.h"

namespace tovo::answer::internal {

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
// Blanks looked at around the separator of two entries.
constexpr int kSeparatorBlanks = 4;
enum class Head { kFound, kMore, kNo };

// Finds where the list member `name` of a list answer opens, by the common
// shape `{"<answer>":{<members with plain values>,"<name>":[<entry>`.
// Anything else (count first at the top, nested values before the list,
// escaped keys, an empty list) is kNo and left to the whole reading; kMore
// when the bytes end before the list's first entry starts. Sets `open` to
// the list's "[" and `first` to its first entry.
Head FindList(std::string_view b, std::string_view name, size_t* open, size_t* first);

// The first separator of two entries, "}" "," "{" with a few blanks between,
// whose comma lies in [from, end) and whose "}" lies at `lowest` or later;
// true with `cut` at the comma. Most such places are where one entry ends and
// the next begins, but not all (a list of objects inside an entry, a text):
// the reading of the window tells. False with `resume` where a later search
// may start.
bool FindCut(std::string_view b, size_t lowest, size_t from, size_t* cut, size_t* resume);

// ---------------------------------------------------------------------------
// Entries kept aside until a windowed answer proved sound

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

  std::vector<Kept> kept_;
  std::vector<char> copies_;
  uintptr_t base_ = 0;
  size_t size_ = 0;
  Space space_ = Space::kAnswer;
};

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
    const EntrySink<Entry> keep = [this](const Entry& e) { stash_.Add(e); };
    Walk<Entry> walk(scratch, &keep, nullptr, stash_.size());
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
    const EntrySink<Entry> keep = [this](const Entry& e) { stash_.Add(e); };
    Walk<Entry> walk(scratch, &keep, nullptr, kept);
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

}  // namespace tovo::answer::internal
