/*
 * Checks memory from both sources, allocator and mapping, for zeroed contents, size and alignment,
 * and that a move hands the pointer over and leaves the source empty.
 */
#include "common/mapped_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tovo_mg::common {
namespace {

TEST(MappedMemoryTest, ZeroedWritableAndAlignedForHugePages) {
  constexpr size_t kMiB = size_t{1} << 20;
  // The first two sizes come from calloc; 2 MiB is the smallest that is mapped, and 6 MiB + 24 is
  // rounded up to 8 MiB.
  for (const size_t bytes : {size_t{1}, size_t{4097}, 2 * kMiB, 6 * kMiB + 24}) {
    SCOPED_TRACE(bytes);
    MappedMemory m(bytes);
    ASSERT_NE(m.data(), nullptr);
    EXPECT_GE(m.size(), bytes);
    auto* p = static_cast<unsigned char*>(m.data());
    EXPECT_TRUE(std::all_of(p, p + bytes, [](unsigned char c) { return c == 0; }));
    std::memset(p, 0xab, bytes);
    if (bytes >= 2 * kMiB) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (2 * kMiB), 0u);
    }
  }
}

TEST(MappedMemoryTest, MovedMemoryHasOneOwner) {
  MappedMemory a(4096);
  void* const p = a.data();
  MappedMemory b(std::move(a));
  EXPECT_EQ(b.data(), p);
  EXPECT_EQ(a.data(), nullptr);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a.size(), 0u);       // NOLINT(bugprone-use-after-move)
  // Assigning into the emptied object first frees its null pointer, which does nothing.
  a = std::move(b);
  EXPECT_EQ(a.data(), p);
  EXPECT_EQ(MappedMemory(0).data(), nullptr);
}

}  // namespace
}  // namespace tovo_mg::common
