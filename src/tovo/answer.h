#pragma once

// Reading the manager's answers: unwrapping the outer object, decoding the
// list answer or the error record, and folding the entries as they stream
// past. Works on a byte buffer alone (no sockets), so tests and benchmarks
// call it directly.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "common/error.h"
#include "tovo/entries.h"

namespace tovo {

// Bytes the JSON reader may read past the end of an answer; they are kept
// zeroed behind the data.
inline constexpr size_t kAnswerPadding = 64;

// An answer's bytes with the padding the JSON reader needs behind them, so the
// body is read into it once and parsed in place without a copy. Small blocks
// come from malloc and grow by realloc; large ones are mappings of their own,
// asked for huge pages (a 200 MB answer then costs a hundred page faults
// instead of fifty thousand) and grown by remapping, and their memory goes
// back to the system when released. The pages of a large block are faulted
// in (zeroed by the kernel) by a helper thread a little ahead of the bytes
// written, so that the zeroing is not on the writer's time. Owned by one
// caller; not thread-safe.
class AnswerBuffer {
 public:
  AnswerBuffer();
  explicit AnswerBuffer(std::string_view bytes);
  ~AnswerBuffer();
  AnswerBuffer(AnswerBuffer&& other) noexcept;
  AnswerBuffer& operator=(AnswerBuffer&& other) noexcept;
  AnswerBuffer(const AnswerBuffer&) = delete;
  AnswerBuffer& operator=(const AnswerBuffer&) = delete;

  // Makes room for `n` bytes in all; false when the memory cannot be had.
  bool Reserve(size_t n);
  // False when the memory cannot be had; the buffer is then unchanged.
  bool Append(std::string_view bytes);
  // Empties the buffer and keeps its memory for the next answer.
  void Clear();
  // Empties the buffer and gives its memory back.
  void Release();

  std::string_view view() const { return {data_, size_}; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  // Bytes that may be read from data(): the capacity and the padding.
  size_t allocated() const { return data_ ? capacity_ + kAnswerPadding : 0; }
  // Changes whenever the buffer starts over with new content (made, emptied,
  // released or assigned), so a reader can tell a new answer in the same
  // buffer from more of the same one.
  uint64_t epoch() const { return epoch_; }
  // The bytes, writable: the reader writes a few in place for a while and
  // puts them back.
  char* mutable_data() { return data_; }

 private:
  struct Prefault;

  void Free();
  void StopPrefault();

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t mapped_ = 0;  // length of the mapping; 0 for a block from malloc
  uint64_t epoch_ = NextEpoch();
  // Faults the pages of a mapping in ahead of the writer; see answer.cc.
  std::unique_ptr<Prefault> prefault_;

  static uint64_t NextEpoch();
};

// First-entry fingerprints of the pages already folded.
using PageFingerprints = std::unordered_set<uint64_t>;

// What one answer held besides its entries.
struct PageInfo {
  int64_t count = 0;         // the answer's "count" member
  size_t entries = 0;        // elements of its list
  uint64_t first_entry = 0;  // fingerprint of the first entry's text; 0: none
  // The first entry's fingerprint was among those passed in: the page repeats
  // one already folded (a manager that ignores paging) and none of its entries
  // were handed over.
  bool repeated = false;
};

template <class Entry>
using EntrySink = std::function<void(const Entry&)>;

// Reads answers with one JSON parser whose buffers stay allocated between
// answers of ordinary size (its first use allocates for the size of the
// answer). Owned by one caller at a time; not thread-safe.
//
// A large list answer is read in windows: the entries are taken a window of
// about window() bytes at a time, each window parsed as a document of its own
// ("[" entries "]", written in place over the separators around it and put
// back afterwards), so the parser's index never covers more than a window and
// the entries are read while they are still in the cache. The answer's head
// and the rest after the last window are then read as one small document
// (the head, then the rest), which checks everything outside the list. The
// entries are kept aside and handed over only once the whole answer proved
// sound; whenever anything does not fit this way of reading, the whole
// answer is read in one piece instead, so both ways give the same result.
class AnswerReader {
 public:
  AnswerReader();
  ~AnswerReader();
  AnswerReader(const AnswerReader&) = delete;
  AnswerReader& operator=(const AnswerReader&) = delete;

  // Reads the answer of a list command that came with HTTP status `status`.
  // The body is unwrapped first, whatever the status. With status 200 the
  // unwrapped object is decoded as a list answer and each entry of its list
  // member goes to `sink` in order; with any other status it is decoded as the
  // error record and the result is the manager's error. Every error is
  // returned whole: if it comes after some entries were handed over, the
  // caller drops what it folded. A body that is not valid UTF-8 is repaired
  // (each bad byte becomes U+FFFD) and `body` then holds the repaired bytes.
  // Entry is one of ZoneEntry, VirtualMachineEntry, CapacityEntry and
  // StoragePoolEntry. A body fed to Feed<Entry> as it arrived is finished from
  // where the feeding left it; a body of two windows or more that was not fed
  // is read in windows here.
  template <class Entry>
  common::Result<PageInfo> Fold(int status, AnswerBuffer& body,
                                const EntrySink<Entry>& sink,
                                const PageFingerprints* folded = nullptr);

  // Reads the complete windows of a list answer while its body is still
  // arriving: called after each piece was appended to `body`, with the
  // answer's HTTP status. Hands nothing over; Fold<Entry> on the same body
  // finishes the answer. Other statuses, and a body that does not start like
  // a list answer, are left whole to Fold.
  template <class Entry>
  void Feed(int status, AnswerBuffer& body);

  // Drops what feeding kept of an answer that will not be folded (its
  // transfer failed), and buffers grown beyond what small answers need:
  // called when a list is done, so little is held between scrapes.
  void Drop();

  // The smallest window, in bytes (256 KiB unless changed; tests use tiny
  // windows to read every answer both ways).
  size_t window() const;
  void set_window(size_t bytes);
  // Windows read since the reader was made (for tests and benchmarks).
  uint64_t windows() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The name of the list member of Entry's answer ("zone", "virtualmachine",
// "capacity", "storagepool").
template <class Entry>
std::string_view ListMember();

}  // namespace tovo
