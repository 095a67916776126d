#pragma once

// Memory mapped from the kernel for one large table alone.

#include <cstddef>
#include <utility>

namespace tovo_mg::common {

// `bytes` of zeroed memory for one table. From 2 MiB on it is a mapping of
// its own, aligned to 2 MiB and asking for huge pages: a table touched at
// random in every page then faults a few times instead of once every 4 KiB,
// which costs more than filling it; the kernel zeroes it (no pass over it
// first) and takes it back whole when it is dropped, whatever the allocator
// keeps. A smaller table comes from the allocator, whose warm pages serve it
// better than a few fresh faults. Throws
// std::bad_alloc when the kernel has no room. Owned by the one table that
// lives in it; movable, not copyable; not thread-safe.
class MappedMemory {
 public:
  MappedMemory() = default;
  explicit MappedMemory(size_t bytes);
  MappedMemory(MappedMemory&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        mapped_(std::exchange(other.mapped_, false)) {}
  MappedMemory& operator=(MappedMemory&& other) noexcept {
    if (this != &other) {
      Unmap();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      mapped_ = std::exchange(other.mapped_, false);
    }
    return *this;
  }
  MappedMemory(const MappedMemory&) = delete;
  MappedMemory& operator=(const MappedMemory&) = delete;
  ~MappedMemory() { Unmap(); }

  void* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void Unmap();

  void* data_ = nullptr;
  size_t size_ = 0;      // the bytes held, at least those asked for
  bool mapped_ = false;  // a mapping of its own, else from the allocator
};

}  // namespace tovo_mg::common
