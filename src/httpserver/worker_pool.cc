#include "httpserver/worker_pool.h"

#include <thread>

namespace httpserver {

WorkerPool::WorkerPool(std::chrono::milliseconds idle_timeout)
    : idle_timeout_(idle_timeout) {}

WorkerPool& WorkerPool::Shared() {
  // Never destroyed: detached workers may still wait on it at exit.
  static WorkerPool* pool = new WorkerPool();
  return *pool;
}

void WorkerPool::Submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  tasks_.push_back(std::move(task));
  if (idle_ > tasks_.size() - 1) {
    cv_.notify_one();
    return;
  }
  lock.unlock();
  std::thread([this] { Work(); }).detach();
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
                                   [this] { return !tasks_.empty(); });
    --idle_;
    if (!woke) return;
  }
}

}  // namespace httpserver
