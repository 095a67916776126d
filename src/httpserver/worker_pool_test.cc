#include "httpserver/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace tovo_mg::httpserver {
namespace {

// A count that tests wait on. The wait's limit only keeps a broken pool from
// hanging the run: every wait here ends as soon as its condition holds.
// Owned by the test; thread-safe.
class Count {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  // Whether the count reached `n`.
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return n_ >= n; });
  }
  int value() {
    std::lock_guard lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Adds to its count when destroyed: when the thread it belongs to ends, or
// the last task holding it lets it go. Owned by that thread or task.
struct AddOnDestruction {
  explicit AddOnDestruction(std::shared_ptr<Count> c) : count(std::move(c)) {}
  ~AddOnDestruction() {
    if (count) count->Add();
  }
  std::shared_ptr<Count> count;
};

// With every thread busy, a task is refused at once and never runs.
TEST(WorkerPoolTest, RefusesPastTheCap) {
  for (size_t cap : {1, 2, 4}) {
    SCOPED_TRACE(cap);
    Count started, gate, ran_late;
    {
      WorkerPool pool(cap);
      for (size_t i = 0; i < cap; ++i) {
        ASSERT_TRUE(pool.TrySubmit([&] {
          started.Add();
          gate.WaitFor(1);
        }));
      }
      ASSERT_TRUE(started.WaitFor(int(cap)));
      EXPECT_FALSE(pool.TrySubmit([&] { ran_late.Add(); }));
      gate.Add();
    }  // waits for the tasks
    EXPECT_EQ(started.value(), int(cap));
    EXPECT_EQ(ran_late.value(), 0);
  }
}

// A thread with no work for its idle time ends, and its place is free for
// a new one.
TEST(WorkerPoolTest, AnIdleThreadEnds) {
  WorkerPool pool(1, std::chrono::milliseconds(1));
  auto ended = std::make_shared<Count>();
  Count ran;
  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(pool.TrySubmit([&ran, ended] {
      thread_local AddOnDestruction at_exit(nullptr);
      at_exit.count = ended;
      ran.Add();
    }));
    ASSERT_TRUE(ran.WaitFor(i));
    // Only an ended thread lets the pool, at its cap of one, start another.
    EXPECT_TRUE(ended->WaitFor(i));
  }
}

// What a task holds is let go once it has run, not when its thread next
// works or ends: a thread may wait long for its next task.
TEST(WorkerPoolTest, ATaskIsLetGoOnceRun) {
  WorkerPool pool(1, std::chrono::hours(1));
  auto released = std::make_shared<Count>();
  auto held = std::make_shared<AddOnDestruction>(released);
  ASSERT_TRUE(pool.TrySubmit([held = std::move(held)] {}));
  EXPECT_TRUE(released->WaitFor(1));
}

// The destructor makes idle threads go at once, not at their idle time, and
// waits for a running task to end. The running task goes on only once an
// idle thread has gone, which only the destructor brings about: so it ends
// while the destructor runs, and must end before the destructor returns.
TEST(WorkerPoolTest, DestructionWaitsForRunningWork) {
  auto pool = std::make_unique<WorkerPool>(2, std::chrono::hours(1));
  auto idle_ended = std::make_shared<Count>();
  Count started, quick_ran;
  std::atomic<bool> destroyed{false};
  std::atomic<bool> saw_destroyed{true};
  ASSERT_TRUE(pool->TrySubmit([&, idle_ended] {
    started.Add();
    idle_ended->WaitFor(1);
    saw_destroyed = destroyed.load();
  }));
  ASSERT_TRUE(started.WaitFor(1));
  // On a second thread, which then waits idle.
  ASSERT_TRUE(pool->TrySubmit([&quick_ran, idle_ended] {
    thread_local AddOnDestruction at_exit(nullptr);
    at_exit.count = idle_ended;
    quick_ran.Add();
  }));
  ASSERT_TRUE(quick_ran.WaitFor(1));
  EXPECT_EQ(idle_ended->value(), 0);
  pool.reset();
  destroyed = true;
  EXPECT_EQ(idle_ended->value(), 1);
  EXPECT_FALSE(saw_destroyed);
}

}  // namespace
}  // namespace tovo_mg::httpserver
