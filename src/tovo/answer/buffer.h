#pragma once

// The bytes of one answer, kept with the zeroed padding the JSON reader may
// read past their end, so that a body is written into it once as it arrives
// and parsed in place, without a copy. The transport writes it and the
// reader reads it, so it is no part of the reader's internals.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tovo_mg::tovo {

// Bytes the JSON reader may read past the end of an answer; they are kept
// zeroed behind the data.
inline constexpr size_t kAnswerPadding = 64;

// One malloc'd block that grows by doubling; a block of 4 MiB and more
// reserved for its final size is advised to the kernel for huge pages.
// Owned by one caller; not thread-safe.
class AnswerBuffer {
 public:
  AnswerBuffer();
  ~AnswerBuffer();
  AnswerBuffer(AnswerBuffer&& other) noexcept;
  AnswerBuffer& operator=(AnswerBuffer&& other) noexcept;
  AnswerBuffer(const AnswerBuffer&) = delete;
  AnswerBuffer& operator=(const AnswerBuffer&) = delete;

  // Makes room for `n` bytes in all, the size the answer is expected to
  // reach; false when the memory cannot be had.
  bool Reserve(size_t n);
  // False when the memory cannot be had; the buffer is then unchanged.
  bool Append(std::string_view bytes);
  // Removes the bytes [from, to) and moves the rest up, keeping the memory
  // and the epoch: the same answer, of which a reader is done with a part.
  void Erase(size_t from, size_t to);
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
  static uint64_t NextEpoch();
  // Makes the block `n` bytes (and the padding) long.
  bool Resize(size_t n);

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  uint64_t epoch_ = NextEpoch();
};

}  // namespace tovo_mg::tovo
