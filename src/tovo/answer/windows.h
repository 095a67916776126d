#pragma once

// Reading a large list answer in windows while it arrives: the entries are
// taken a window of about 256 KiB at a time, each window parsed as a
// document of its own ("[" entries "]", written in place over the separators
// around it and put back afterwards), so that the JSON reader's index covers
// one window rather than the whole answer and a window is read while it is
// still in the cache. A window's entries are handed over as soon as the
// window is decided, and an answer fed as it arrives then loses their bytes,
// so that it is never held whole. The answer's head and the rest after the
// last window are read at the end as one document, which names every fault
// outside the windows as the whole reading would; a window that does not
// read cleanly is tried larger and at last left to that rest, so both ways
// give the same entries, page facts and errors.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "tovo/answer/whole.h"

namespace tovo_mg::tovo::answer::internal {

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
// A window that held not one whole entry is tried again twice as large, up
// to this; beyond, the rest of the answer is read with its head at the end.
constexpr size_t kMaxWindow = size_t{16} << 20;
// The most one entry of a list may hold, in decoded bytes: real entries are
// a few KiB. A larger one fails the answer as soon as its first bytes past
// the bound arrive, so that one entry (a member of a gigabyte that gzip sent
// in a megabyte, say) cannot make the exporter hold it.
constexpr size_t kMaxEntryBytes = size_t{16} << 20;
// The most of an answer fed as it arrives that is held whole: one that
// cannot be read in windows (not the common shape of a list answer) or an
// error answer. Real ones are a few KiB; past this the answer fails, so
// that no shape of answer makes the exporter hold more.
constexpr size_t kMaxWholeBytes = size_t{64} << 20;
// An answer fed as it arrives loses the bytes of its entries handed over
// once they are this many windows (and more than the bytes behind them,
// which move): the body then stays within a few windows, whatever the
// answer's size, and each byte moves once at most on average.
constexpr size_t kCompactWindows = 4;
// Blanks kept after a list's "[" while its first entry has not come.
constexpr size_t kMaxBlankRun = size_t{4} << 10;
// Blanks looked at around the separator of two entries.
constexpr int kSeparatorBlanks = 4;
enum class Head { kFound, kMore, kNo };

// Finds where the list member `name` of a list answer opens, by the common
// shape `{"<answer>":{<members with plain values>,"<name>":[<entry>`.
// Anything else (count first at the top, nested values before the list,
// escaped keys, an empty list) is kNo and left to the whole reading; kMore
// when the bytes end before the list's first entry starts. Sets `open` to
// the list's "[" and `first` to its first entry; `open` also when the bytes
// end in blanks after the "[" (kMore).
Head FindList(std::string_view b, std::string_view name, size_t* open, size_t* first);

// The first separator of two entries, "}" "," "{" with a few blanks between,
// whose comma lies in [from, end) and whose "}" lies at `lowest` or later;
// true with `cut` at the comma. Most such places are where one entry ends and
// the next begins, but not all (a list of objects inside an entry, a text):
// the reading of the window tells. False with `resume` where a later search
// may start.
bool FindCut(std::string_view b, size_t lowest, size_t from, size_t* cut, size_t* resume);

// ---------------------------------------------------------------------------
// The entries of one window, kept until the window is decided

// Where a kept text lives: in the window's document, or in the stash's own
// copy (texts that held escapes, decoded into space the next entry reuses).
enum class Space : uint64_t { kWindow = 0, kCopy = 1 };

struct TextRef {
  uint64_t at = 0;  // offset, and the space in the top bit
  uint64_t size = 0;
};

// A window's reading may take entries that a later fault in the same window
// shows to lie past a wrong cut; they are kept here and handed over only once
// the window is decided. Owned by one ListStream; not thread-safe.
template <class Entry>
class Stash {
 public:
  // Views into [base, base + size) are kept as offsets into the window.
  void Place(const char* base, size_t size) {
    base_ = reinterpret_cast<uintptr_t>(base);
    size_ = size;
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

  // Empties the stash for the next window; its memory stays.
  void Clear() {
    kept_.clear();
    copies_.clear();
  }
  // Empties the stash and gives its memory back.
  void Release() {
    decltype(kept_)().swap(kept_);
    decltype(copies_)().swap(copies_);
  }

  // Hands every kept entry to `sink`, its texts resolved against the window
  // placed last; `sink.ahead`, where set, sees each kEntriesAhead earlier.
  void HandOver(const EntrySink<Entry>& sink) const {
    const char* window = reinterpret_cast<const char*>(base_);
    const size_t n = kept_.size();
    if (sink.ahead) {
      for (size_t i = 0; i < n && i < kEntriesAhead; ++i) sink.ahead(Resolved(i, window));
    }
    for (size_t i = 0; i < n; ++i) {
      if (sink.ahead && i + kEntriesAhead < n)
        sink.ahead(Resolved(i + kEntriesAhead, window));
      sink(Resolved(i, window));
    }
  }

 private:
  static constexpr auto& Texts() { return Fields<Entry>::kTexts; }
  static constexpr size_t kTexts = Fields<Entry>::kTexts.size();
  static constexpr int kSpaceShift = 63;

  struct Kept {
    Entry entry;
    std::array<TextRef, kTexts> refs;
  };

  Entry Resolved(size_t i, const char* window) const {
    Entry e = kept_[i].entry;
    for (size_t t = 0; t < kTexts; ++t) e.*Texts()[t] = Resolve(kept_[i].refs[t], window);
    return e;
  }

  TextRef Ref(std::string_view text) {
    if (text.empty()) return {};
    const auto p = reinterpret_cast<uintptr_t>(text.data());
    if (p >= base_ && p - base_ <= size_ && text.size() <= size_ - (p - base_)) {
      return {p - base_, text.size()};
    }
    // Offsets, not pointers: the copies grow while the window is read.
    const uint64_t at = copies_.size();
    copies_.insert(copies_.end(), text.begin(), text.end());
    return {(static_cast<uint64_t>(Space::kCopy) << kSpaceShift) | at, text.size()};
  }

  std::string_view Resolve(const TextRef& r, const char* window) const {
    if (r.size == 0) return {};
    const uint64_t at = r.at & ((uint64_t{1} << kSpaceShift) - 1);
    const char* base =
        static_cast<Space>(r.at >> kSpaceShift) == Space::kCopy ? copies_.data() : window;
    return {base + at, static_cast<size_t>(r.size)};
  }

  std::vector<Kept> kept_;
  std::vector<char> copies_;
  uintptr_t base_ = 0;
  size_t size_ = 0;
};

// A scan of a list's entries for their sizes, by brackets and quotes alone,
// from the first entry not yet read on. Keeps its state between calls, so
// that bytes are looked at once as they arrive. Not on the path of ordinary
// answers: only entries that no window could take yet are scanned. Owned by
// one ListStream; not thread-safe.
struct EntryScan {
  size_t at = 0;           // the next byte to look at
  size_t entry_start = 0;  // of the entry being scanned
  size_t entries = 0;      // entries that ended before it
  int depth = 0;
  bool in_entry = false;
  bool in_string = false;
  bool escaped = false;
  bool list_ended = false;

  // Scans up to `end`; false once an entry is found longer than `most`
  // bytes (entries then names it), whether it ended or not.
  bool Run(std::string_view b, size_t end, size_t most);
};

// The text of an answer fed as it arrives that grew past kMaxWholeBytes.
inline std::string WholeTooLarge(std::string_view what) {
  return std::string(what) + " grew past " + std::to_string(kMaxWholeBytes >> 20) +
         " MiB and was dropped";
}

// What a stream reads its windows with: the reader's parser and scratch
// space, which it owns and lends for one call.
struct WindowTools {
  sj::parser& parser;
  Scratch& scratch;
  size_t window;      // the smallest window
  uint64_t* windows;  // counts the windows read
};

// The windowed reading of one list answer. Each window's entries go to the
// sink as soon as the window is decided; an answer fed as it arrives (Feed
// with `compact`) also loses the bytes of the entries handed over, so that
// the body holds the answer's head, the "[" of its list and what is not read
// yet. Finish reads that (or, for an answer given whole, a copy of it) as one
// document: every fault, count and page fact comes from there, with entry
// places counted on from the entries handed over, so the result is what the
// whole reading of the answer gives. Owned by one AnswerReader; not
// thread-safe.
template <class Entry>
class ListStream {
 public:
  void Reset() {
    phase_ = Phase::kIdle;
    failure_.reset();
    scan_.reset();
    epoch_ = 0;
    seen_ = 0;
    dropped_ = 0;
    consumed_ = 0;
    first_entry_ = 0;
    repeated_ = false;
    compact_ = false;
    stash_.Clear();
  }
  // Reset, and the memory of a large stash back.
  void Release() {
    Reset();
    stash_.Release();
  }

  // Whether `body` is being fed to this stream as it arrives (its bytes read
  // may be gone already, so only this stream can finish it).
  bool Feeding(const AnswerBuffer& body) const {
    return phase_ != Phase::kIdle && compact_ && epoch_ == body.epoch() &&
           seen_ <= body.size();
  }

  // Reads the complete windows of `body` and hands their entries to `sink`
  // (none when the first entry's fingerprint is in `earlier`: a repeated
  // page). With `compact` the body was appended to since the last call and
  // the bytes read may be removed from it; without, it is left as it was.
  // Fails once an entry passes kMaxEntryBytes; nothing more is read then.
  common::Status Feed(AnswerBuffer& body, const WindowTools& tools,
                      const EntrySink<Entry>& sink, const PageFingerprints* earlier,
                      bool compact) {
    if (phase_ == Phase::kIdle || epoch_ != body.epoch() || body.size() < seen_) {
      Reset();
      phase_ = Phase::kHead;
      epoch_ = body.epoch();
      window_ = smallest_window_ = std::max<size_t>(tools.window, 1);
      windows_from_ = window_ * kWindowsFrom;
      compact_ = compact;
    }
    seen_ = body.size();
    if (phase_ == Phase::kHead) {
      size_t open = SIZE_MAX;
      switch (FindList(body.view(), Fields<Entry>::kList, &open, &next_)) {
        case Head::kMore:
          // Blanks before the first entry (a gzip bomb's, say) change
          // nothing a reading gives: only a few are kept.
          if (compact_ && open != SIZE_MAX && body.size() - open - 1 > kMaxBlankRun) {
            dropped_ += body.size() - open - 1;
            body.Erase(open + 1, body.size());
            seen_ = body.size();
          }
          return {};
        case Head::kNo:
          phase_ = Phase::kWhole;
          return {};
        case Head::kFound:
          open_ = open;
          phase_ = Phase::kList;
          search_ = next_ + window_;
          break;
      }
    }
    if (phase_ == Phase::kFailed) return common::Error(*failure_);
    if (phase_ == Phase::kWhole && compact_ && body.size() > kMaxWholeBytes) {
      failure_ = WholeTooLarge("a list answer whose list cannot be read in parts");
      phase_ = Phase::kFailed;
      return common::Error(*failure_);
    }
    if (dropped_ + body.size() < windows_from_) return {};
    while (phase_ == Phase::kList && search_ < body.size()) {
      size_t cut = 0;
      if (!FindCut(body.view(), next_, search_, &cut, &search_)) break;
      // A window far larger than windows are may hold an entry past its
      // bound, which is not to be read.
      if (common::Status fits = CheckEntrySizes(body, cut); !fits.ok()) return fits;
      ReadWindow(body, cut, tools, sink, earlier);
      ++*tools.windows;
    }
    if (common::Status fits = CheckEntrySizes(body, body.size()); !fits.ok()) return fits;
    if (compact_) Compact(body, kCompactWindows * tools.window);
    return {};
  }

  // Reads what `body` holds after the windows (all of it when none was
  // read) with the answer's head, hands the entries over and gives the
  // answer's result. `earlier` as for Feed; an answer fed while it arrived
  // can only be the first page of a list, with no page read before it.
  common::Result<PageInfo> Finish(AnswerBuffer& body, const WindowTools& tools,
                                  const EntrySink<Entry>& sink,
                                  const PageFingerprints* earlier) {
    if (failure_) return common::Error(*failure_);
    if (consumed_ == 0) {
      Walk<Entry> walk(tools.scratch, &sink, earlier, 0);
      return ReadAnswer(tools.parser, 200, body, walk, /*repair=*/true);
    }
    Walk<Entry> walk(tools.scratch, repeated_ ? nullptr : &sink, nullptr, consumed_);
    common::Result<PageInfo> r = common::Error("not read");
    if (compact_) {
      Compact(body, 0);
      r = ReadAnswer(tools.parser, 200, body, walk, /*repair=*/true);
    } else {
      // An answer given whole stays as it was given.
      const std::string_view all = body.view();
      AnswerBuffer doc;
      if (!doc.Reserve(open_ + 1 + all.size() - next_) ||
          !doc.Append(all.substr(0, open_ + 1)) || !doc.Append(all.substr(next_))) {
        return common::Error(std::string(kCopyFailure));
      }
      r = ReadAnswer(tools.parser, 200, doc, walk, /*repair=*/true);
    }
    if (!r.ok()) return r;
    PageInfo info = r.value();
    info.first_entry = first_entry_;
    info.repeated = repeated_;
    return info;
  }

 private:
  // kHead: looking for the list; kList: reading windows; kRest: no more
  // windows, the rest is read by Finish; kWhole: not the common shape, read
  // whole by Finish; kFailed: an entry passed its bound, nothing more read.
  enum class Phase { kIdle, kHead, kList, kRest, kWhole, kFailed };

  // Once more than kMaxEntryBytes lie unread after the last entry taken
  // (up to `end`), the entries there are scanned for their sizes: one that
  // is larger than the bound fails the answer, whether it ended or not.
  // Answers whose windows keep up never get here.
  common::Status CheckEntrySizes(const AnswerBuffer& body, size_t end) {
    if ((phase_ != Phase::kList && phase_ != Phase::kRest) ||
        end - next_ <= kMaxEntryBytes) {
      return {};
    }
    if (!scan_ || scan_entry_ != next_) {
      scan_.emplace();
      scan_->at = next_;
      scan_entry_ = next_;
    }
    if (scan_->Run(body.view(), end, kMaxEntryBytes)) return {};
    std::string where;
    AppendQuoted(where, Fields<Entry>::kList);
    failure_ = "the entry " + where + "[" + std::to_string(consumed_ + scan_->entries) +
               "] is larger than " + std::to_string(kMaxEntryBytes >> 20) +
               " MiB (the most one entry may hold) and was dropped";
    phase_ = Phase::kFailed;
    return common::Error(*failure_);
  }

  // Removes the entries handed over from the body once they are at least
  // `least` bytes and no fewer than the bytes that have to move.
  void Compact(AnswerBuffer& body, size_t least) {
    if (phase_ != Phase::kList && phase_ != Phase::kRest) return;
    const size_t done = next_ - open_ - 1;
    if (done == 0 || done < least || (least > 0 && done < body.size() - next_)) return;
    body.Erase(open_ + 1, next_);
    dropped_ += done;
    next_ -= done;
    search_ -= done;
    seen_ = body.size();
  }

  // How a window's document read.
  struct Taken {
    size_t entries = 0;          // read to their end, from the window's start
    const char* next = nullptr;  // where the first entry not taken starts
  };

  // Reads the document [doc, doc + size) ("[" entries "]") and keeps its
  // entries in the stash; `whole` says whether all of them were read.
  Taken ReadDocument(char* doc, size_t size, const WindowTools& tools, bool* whole,
                     error_code* parse_error) {
    stash_.Clear();
    stash_.Place(doc, size);
    const EntrySink<Entry> keep = [this](const Entry& e) { stash_.Add(e); };
    Walk<Entry> walk(tools.scratch, &keep, nullptr, consumed_);
    sj::document d;
    *whole = false;
    *parse_error = tools.parser.iterate(doc, size, size + kAnswerPadding).get(d);
    if (*parse_error) return {};
    sj::array arr;
    const char* location = nullptr;
    *whole = !d.get_array().get(arr) && !walk.Elements(arr) &&
             d.current_location().get(location) == error_code::OUT_OF_BOUNDS;
    if (consumed_ == 0) first_entry_ = walk.info().first_entry;
    if (*whole) return {stash_.size(), nullptr};
    if (walk.started() != nullptr && walk.started_index() > consumed_) {
      // Entries before the last one taken were read to their end.
      return {walk.started_index() - consumed_, walk.started()};
    }
    return {};
  }

  // Reads the entries from next_ up to the separator at `cut` as the
  // document "[" entries "]", written over the bytes before next_ and the
  // comma at `cut`, with zeroed padding behind; all are put back after.
  void ReadWindow(AnswerBuffer& body, size_t cut, const WindowTools& tools,
                  const EntrySink<Entry>& sink, const PageFingerprints* earlier) {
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

    bool whole = false;
    error_code e = error_code::SUCCESS;
    Taken taken = ReadDocument(d + start, end - start, tools, &whole, &e);
    AnswerBuffer repaired;
    if (e == error_code::UTF8_ERROR) {
      // Bytes that are not UTF-8 become U+FFFD, as the whole reading makes
      // them; the window ends on an ASCII separator, so repairing it alone
      // repairs it as the whole answer would be. Only a window read whole
      // counts: places in the repaired copy are not places in the body.
      if (repaired.Append(common::RepairUtf8(std::string_view(d + start, end - start)))) {
        taken = ReadDocument(repaired.mutable_data(), repaired.size(), tools, &whole, &e);
      }
      // Without the copy the window counts as one without an entry: a larger
      // one is tried, and past the largest Finish reads the rest and fails
      // naming the copy it cannot have.
      if (!whole) taken = {};
    }
    if (whole) {
      // Blanks before the next entry are read with it.
      next_ = end;
      window_ = smallest_window_;
    } else if (taken.entries > 0) {
      next_ = static_cast<size_t>(taken.next - d);
      window_ = smallest_window_;
    } else {
      // Not even one entry: a wrong cut (inside a text or an entry), an
      // entry longer than the window, or a fault in the entry. Try again
      // with twice the window; past kMaxWindow the rest is left to Finish,
      // which names a fault as the whole reading would.
      window_ *= 2;
      if (window_ > kMaxWindow) phase_ = Phase::kRest;
    }
    stash_.Truncate(taken.entries);
    if (consumed_ == 0 && taken.entries > 0) {
      repeated_ = earlier != nullptr && earlier->count(first_entry_) > 0;
    }
    consumed_ += taken.entries;
    if (!repeated_ && sink) stash_.HandOver(sink);
    stash_.Clear();
    search_ = next_ + window_;
  }

  Phase phase_ = Phase::kIdle;
  uint64_t epoch_ = 0;              // of the body being fed
  size_t seen_ = 0;                 // its size when last seen
  size_t dropped_ = 0;              // bytes removed from it
  size_t consumed_ = 0;             // entries read in windows (and handed over)
  bool compact_ = false;            // the bytes read may be removed
  size_t window_ = kDefaultWindow;  // grown after a window without an entry
  size_t smallest_window_ = kDefaultWindow;
  size_t windows_from_ = kDefaultWindow * kWindowsFrom;  // answer size
  size_t open_ = 0;                                      // the list's "["
  size_t next_ = 0;                                      // the first entry not yet read
  size_t search_ = 0;  // where the search for the next cut goes on
  uint64_t first_entry_ = 0;
  bool repeated_ = false;               // the first entry's fingerprint was read before
  std::optional<std::string> failure_;  // kFailed's text
  std::optional<EntryScan> scan_;       // of the entry at scan_entry_
  size_t scan_entry_ = 0;
  Stash<Entry> stash_;
};

}  // namespace tovo_mg::tovo::answer::internal
