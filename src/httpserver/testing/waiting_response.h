#pragma once

// For tests: a buffered writer that lets handlers defer their answer, with
// a plain thread as the timer (or the test's hand), so deferring handlers
// run without a server.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "httpserver/buffered_response.h"

namespace tovo_mg::httpserver::testing {

// Owned by the test; Wait(), WaitFor() and FireTimers() from the test's
// thread only.
class WaitingResponse : public BufferedResponse {
 public:
  enum class Timers {
    kOwnThread,  // each fires on a thread of its own once its delay passed
    kByHand,     // they fire only at FireTimers, whatever their delay
  };
  // By hand, a test lets a limit pass exactly after what must come first,
  // however slow the machine.
  explicit WaitingResponse(Timers timers = Timers::kOwnThread) : timers_(timers) {}

  std::shared_ptr<PendingAnswer> Defer() override {
    pending_ = std::make_shared<Pending>(timers_);
    return pending_;
  }
  // Once the handler returned: waits for a deferred answer and takes it
  // over, so status(), headers() and body() show what the client would get.
  void Wait() {
    if (!pending_) return Finish();
    std::unique_lock lock(pending_->mu);
    pending_->cv.wait(lock, [&] { return pending_->answered; });
    static_cast<BufferedResponse&>(*this) = pending_->answer;
  }
  // As Wait, for at most `limit`: false, taking nothing over, when no answer
  // came by then, so that a case can fail instead of hanging.
  bool WaitFor(std::chrono::milliseconds limit) {
    if (!pending_) {
      Finish();
      return true;
    }
    std::unique_lock lock(pending_->mu);
    if (!pending_->cv.wait_for(lock, limit, [&] { return pending_->answered; })) {
      return false;
    }
    static_cast<BufferedResponse&>(*this) = pending_->answer;
    return true;
  }
  bool deferred() const { return pending_ != nullptr; }
  // The client hangs up before its answer went out: runs what the handler
  // gave WhenGone, on this thread. False when the answer was given already.
  bool HangUp() {
    std::function<void()> gone;
    {
      std::lock_guard lock(pending_->mu);
      if (pending_->answered) return false;
      pending_->answered = true;  // nothing goes out any more
      pending_->cv.notify_all();
      gone = std::move(pending_->gone);
    }
    if (gone) gone();
    return true;
  }
  // With Timers::kByHand: runs, on this thread, the timers set so far,
  // unless the answer went out before.
  void FireTimers() {
    if (!pending_) return;
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(pending_->mu);
      if (pending_->answered) return;
      due.swap(pending_->by_hand);
    }
    for (auto& fn : due) fn();
  }

 private:
  struct Pending : PendingAnswer, std::enable_shared_from_this<Pending> {
    explicit Pending(Timers t) : timers(t) {}
    const Timers timers;
    std::mutex mu;
    std::condition_variable cv;
    bool answered = false;                       // guarded by mu
    BufferedResponse answer;                     // guarded by mu
    std::function<void()> gone;                  // guarded by mu
    std::vector<std::function<void()>> by_hand;  // guarded by mu

    bool Answer(BufferedResponse a) override {
      std::lock_guard lock(mu);
      if (answered) return false;
      answered = true;
      answer = std::move(a);
      answer.Finish();
      gone = nullptr;
      cv.notify_all();
      return true;
    }
    void After(std::chrono::milliseconds delay, std::function<void()> fn) override {
      if (timers == Timers::kByHand) {
        std::lock_guard lock(mu);
        if (!answered) by_hand.push_back(std::move(fn));
        return;
      }
      std::thread([self = shared_from_this(), delay, fn = std::move(fn)] {
        std::unique_lock lock(self->mu);
        if (self->cv.wait_for(lock, delay, [&] { return self->answered; })) return;
        lock.unlock();
        fn();
      }).detach();
    }
    void WhenGone(std::function<void()> fn) override {
      std::lock_guard lock(mu);
      if (!answered) gone = std::move(fn);
    }
  };
  Timers timers_;
  std::shared_ptr<Pending> pending_;
};

}  // namespace tovo_mg::httpserver::testing
