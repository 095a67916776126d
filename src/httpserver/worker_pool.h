#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace httpserver {

// Runs tasks on threads that grow with demand: a task starts at once on an
// idle thread or on a new one, so a handler that blocks (a scrape waiting for
// a slow manager) never holds up another request. Threads idle longer than
// `idle_timeout` end. Safe to use from many threads; the process-wide pool
// lives until the process ends, so its threads never outlive it.
class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds idle_timeout =
                          std::chrono::seconds(60));
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);

  // The pool shared by the server and the time-limit wrapper.
  static WorkerPool& Shared();

 private:
  void Work();

  const std::chrono::milliseconds idle_timeout_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  size_t idle_ = 0;                          // guarded by mu_
};

}  // namespace httpserver
