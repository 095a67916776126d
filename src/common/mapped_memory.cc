#include "common/mapped_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace tovo_mg::common {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;

size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

}  // namespace

MappedMemory::MappedMemory(size_t bytes) {
  if (bytes == 0) return;
  const bool huge = bytes >= kHugePage;
  const size_t size = RoundUp(bytes, huge ? kHugePage : 4096);
  // A huge page must start on a 2 MiB boundary: map 2 MiB more and give
  // back what lies before and after the aligned part.
  const size_t mapped = huge ? size + kHugePage : size;
  void* p =
      mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  auto* start = static_cast<char*>(p);
  if (huge) {
    const auto addr = reinterpret_cast<uintptr_t>(start);
    char* aligned = start + (RoundUp(addr, kHugePage) - addr);
    if (aligned > start) munmap(start, static_cast<size_t>(aligned - start));
    char* end = aligned + size;
    if (end < start + mapped) munmap(end, static_cast<size_t>(start + mapped - end));
    start = aligned;
    // Only a wish: without huge pages the memory is as good, if slower.
    madvise(start, size, MADV_HUGEPAGE);
  }
  data_ = start;
  size_ = size;
}

void MappedMemory::Unmap() {
  if (data_ != nullptr) munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace tovo_mg::common
