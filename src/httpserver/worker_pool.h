#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace tovo_mg::httpserver {

// Runs tasks on at most `max_threads` threads that start with demand and end
// after `idle_timeout` without work. A task starts at once on an idle thread
// or a new one, or is refused: nothing waits in a queue, so a caller can
// answer "busy" at once instead of piling up work behind slow tasks. Safe to
// use from many threads; the process-wide pool is never destroyed.
class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads,
                      std::chrono::milliseconds idle_timeout = std::chrono::seconds(60));
  // Waits for running tasks to end and idle threads to go.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when every thread is busy and no new one may or can be started;
  // the task is then dropped unrun.
  bool TrySubmit(std::function<void()> task);

  // The pool for handlers that wait on a peer (scrapes). Each waits up to a
  // minute for the manager, so the cap bounds threads, not throughput.
  static WorkerPool& Shared();
  static constexpr size_t kSharedMaxThreads = 32;

 private:
  void Work();

  const size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  size_t threads_ = 0;                       // guarded by mu_
  size_t idle_ = 0;                          // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::condition_variable gone_;             // signalled as threads end
};

}  // namespace tovo_mg::httpserver
