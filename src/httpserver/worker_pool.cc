#include "httpserver/worker_pool.h"

#include <system_error>
#include <thread>

namespace tovo_mg::httpserver {

WorkerPool::WorkerPool(size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads), idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  gone_.wait(lock, [this] { return threads_ == 0; });
}

WorkerPool& WorkerPool::Shared() {
  // Never destroyed: detached workers may still wait on it at exit.
  static WorkerPool* pool = new WorkerPool(kSharedMaxThreads);
  return *pool;
}

bool WorkerPool::TrySubmit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  if (idle_ > tasks_.size()) {
    tasks_.push_back(std::move(task));
    cv_.notify_one();
    return true;
  }
  if (threads_ >= max_threads_) return false;
  tasks_.push_back(std::move(task));
  ++threads_;
  try {
    std::thread([this] { Work(); }).detach();
  } catch (const std::system_error&) {
    // The system refused a thread (limits, memory): refuse the task rather
    // than end the process.
    --threads_;
    tasks_.pop_back();
    return false;
  }
  return true;
}

void WorkerPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // release captures before waiting again
      lock.lock();
    }
    ++idle_;
    const bool woke = cv_.wait_for(lock, idle_timeout_,
                                   [this] { return !tasks_.empty() || stopping_; });
    --idle_;
    if (!woke || (stopping_ && tasks_.empty())) {
      --threads_;
      gone_.notify_all();
      return;
    }
  }
}

}  // namespace tovo_mg::httpserver
