/*
 * Exercises LeasePool through leases confined to blocks: closing a block gives the objects back,
 * so the checks after it see the settled pool. Factory and reset callbacks count their calls,
 * which tells reuse from creation.
 */
#include "common/lease_pool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tovo_mg::common {
namespace {

struct Thing {
  int uses = 0;
};

TEST(LeasePoolTest, LendsKeepsAtMostMaxIdleAndResets) {
  int made = 0, resets = 0;
  LeasePool<Thing> pool(
      1,
      [&] {
        ++made;
        return std::make_unique<Thing>();
      },
      [&](Thing& t) {
        ++resets;
        ++t.uses;
      });
  {
    auto a = pool.Acquire();
    auto b = pool.Acquire();
    EXPECT_EQ(made, 2);
  }
  // Reset runs before the idle limit is checked, so the object about to be dropped is reset too.
  EXPECT_EQ(resets, 2);
  EXPECT_EQ(pool.idle(), 1u);  // the second one back was dropped
  {
    auto again = pool.Acquire();
    EXPECT_EQ(made, 2);  // the idle one was lent again
    EXPECT_EQ(again->uses, 1);
    EXPECT_EQ(pool.idle(), 0u);
  }
  pool.Clear();
  EXPECT_EQ(pool.idle(), 0u);
}

TEST(LeasePoolTest, MovedLeaseGivesBackOnce) {
  LeasePool<Thing> pool(4, [] { return std::make_unique<Thing>(); });
  {
    auto a = pool.Acquire();
    auto b = std::move(a);
    LeasePool<Thing>::Lease c;
    // A moved-from lease keeps its pool pointer but holds no object, so only c has one to give
    // back.
    c = std::move(b);
  }
  EXPECT_EQ(pool.idle(), 1u);
}

TEST(LeasePoolTest, SafeFromManyThreads) {
  LeasePool<Thing> pool(2, [] { return std::make_unique<Thing>(); });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // The temporary lease lasts to the end of the statement, so the increment happens while this
      // thread alone holds the object.
      for (int n = 0; n < 1000; ++n) ++pool.Acquire()->uses;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(pool.idle(), 2u);
}

}  // namespace
}  // namespace tovo_mg::common
