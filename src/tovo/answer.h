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
// body is read into it once and parsed in place without a copy. Grows by
// realloc, which moves large blocks by remapping instead of copying. Owned by
// one caller; not thread-safe.
class AnswerBuffer {
 public:
  AnswerBuffer() = default;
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
  void Clear() { size_ = 0; }
  // Empties the buffer and gives its memory back.
  void Release();

  std::string_view view() const { return {data_, size_}; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  // Bytes that may be read from data(): the capacity and the padding.
  size_t allocated() const { return data_ ? capacity_ + kAnswerPadding : 0; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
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
// answers (its first use allocates for the size of the answer). Owned by one
// caller at a time; not thread-safe.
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
  // StoragePoolEntry.
  template <class Entry>
  common::Result<PageInfo> Fold(int status, AnswerBuffer& body,
                                const EntrySink<Entry>& sink,
                                const PageFingerprints* folded = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The name of the list member of Entry's answer ("zone", "virtualmachine",
// "capacity", "storagepool").
template <class Entry>
std::string_view ListMember();

}  // namespace tovo
