#include "tovo/answer/buffer.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tovo_mg::tovo {
namespace {

std::atomic<uint64_t> g_epochs{0};

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

// Asks the kernel to back the whole 2 MiB stretches of a large block with
// huge pages (where it leaves that to the program): a large answer is
// written into fresh memory on every scrape, and page by page its faults
// cost more than reading it. Only a hint on the malloc'd block: without huge
// pages everything works the same, slower.
void AdviseHugePages(char* data, size_t n) {
  const auto from =
      (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const auto to = (reinterpret_cast<uintptr_t>(data) + n) & ~(kHugePage - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace

uint64_t AnswerBuffer::NextEpoch() {
  return g_epochs.fetch_add(1, std::memory_order_relaxed) + 1;
}

AnswerBuffer::AnswerBuffer() = default;

AnswerBuffer::~AnswerBuffer() { std::free(data_); }

AnswerBuffer::AnswerBuffer(AnswerBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      epoch_(std::exchange(other.epoch_, NextEpoch())) {}

AnswerBuffer& AnswerBuffer::operator=(AnswerBuffer&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    epoch_ = NextEpoch();
    other.epoch_ = NextEpoch();
  }
  return *this;
}

bool AnswerBuffer::Resize(size_t n) {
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

bool AnswerBuffer::Reserve(size_t n) {
  if (data_ != nullptr && n <= capacity_) return true;
  if (!Resize(n)) return false;
  // Only a block made for its final size: one that grows by doubling is
  // moved by the kernel at every step, and huge pages then cost more than
  // they save.
  if (n >= 2 * kHugePage) AdviseHugePages(data_, n);
  return true;
}

bool AnswerBuffer::Append(std::string_view bytes) {
  if (size_ + bytes.size() > capacity_ || data_ == nullptr) {
    // Doubling keeps the number of moves logarithmic when the length of the
    // answer is not known ahead.
    size_t want = capacity_ < 4096 ? 4096 : capacity_ * 2;
    if (want < size_ + bytes.size()) want = size_ + bytes.size();
    if (!Resize(want)) return false;
  }
  if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  // The reader looks past the end; stale bytes there could pass for JSON.
  std::memset(data_ + size_, 0, kAnswerPadding);
  return true;
}

void AnswerBuffer::Erase(size_t from, size_t to) {
  if (to > size_) to = size_;
  if (from >= to) return;
  std::memmove(data_ + from, data_ + to, size_ - to);
  size_ -= to - from;
  std::memset(data_ + size_, 0, kAnswerPadding);
}

void AnswerBuffer::Clear() {
  size_ = 0;
  epoch_ = NextEpoch();
  if (data_ != nullptr) std::memset(data_, 0, kAnswerPadding);
}

void AnswerBuffer::Release() {
  std::free(data_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  epoch_ = NextEpoch();
}

}  // namespace tovo_mg::tovo
