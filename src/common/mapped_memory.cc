#include "common/mapped_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace tovo_mg::common {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;

size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

}  // namespace

MappedMemory::MappedMemory(size_t bytes) {
  if (bytes == 0) return;
  if (bytes < kHugePage) {
    // A few faults at most: the allocator's warm pages serve it better.
    data_ = std::calloc(1, bytes);
    if (data_ == nullptr) throw std::bad_alloc();
    size_ = bytes;
    return;
  }
  const size_t size = RoundUp(bytes, kHugePage);
  // A huge page must start on a 2 MiB boundary: map 2 MiB more and give
  // back what lies before and after the aligned part.
  const size_t mapped = size + kHugePage;
  void* p =
      mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  auto* start = static_cast<char*>(p);
  const auto addr = reinterpret_cast<uintptr_t>(start);
  char* aligned = start + (RoundUp(addr, kHugePage) - addr);
  if (aligned > start) munmap(start, static_cast<size_t>(aligned - start));
  char* end = aligned + size;
  if (end < start + mapped) munmap(end, static_cast<size_t>(start + mapped - end));
  // Only a wish: without huge pages the memory is as good, if slower.
  madvise(aligned, size, MADV_HUGEPAGE);
  data_ = aligned;
  size_ = size;
  mapped_ = true;
}

void MappedMemory::Unmap() {
  if (mapped_) {
    munmap(data_, size_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
}

}  // namespace tovo_mg::common
