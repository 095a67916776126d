#include "httpserver/timeout.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "httpserver/buffered_response.h"
#include "httpserver/worker_pool.h"

namespace httpserver {
namespace {

// What the inner handler and the waiting request share. Lives until both are
// done with it.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;       // guarded by mu
  bool timed_out = false;  // guarded by mu
  BufferedResponse answer;  // guarded by mu
  std::shared_ptr<std::atomic<bool>> abandoned =
      std::make_shared<std::atomic<bool>>(false);
};

// The inner handler's writer: buffers until the limit passes, refuses after.
class GuardedWriter : public ResponseWriter {
 public:
  explicit GuardedWriter(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    std::lock_guard lock(s_->mu);
    if (s_->timed_out) return;
    Commit();
    s_->answer.WriteHeader(status);
  }
  bool Write(std::string_view bytes) override {
    std::lock_guard lock(s_->mu);
    if (s_->timed_out) return false;
    Commit();
    return s_->answer.Write(bytes);
  }
  // Carries the headers over once the inner handler starts its answer, as
  // a direct writer would freeze them at that point.
  void Commit() {
    if (committed_) return;
    committed_ = true;
    s_->answer.headers() = headers_;
  }
  void Finish() {
    std::lock_guard lock(s_->mu);
    if (!committed_) s_->answer.headers() = headers_;
    s_->done = true;
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<Shared> s_;
  Headers headers_;  // used by the inner handler's thread only
  bool committed_ = false;
};

}  // namespace

Handler TimeoutHandler(Handler inner, std::chrono::milliseconds limit,
                       std::string message) {
  auto handler = std::make_shared<Handler>(std::move(inner));
  return [handler, limit, message](ResponseWriter& w, const Request& r) {
    auto shared = std::make_shared<Shared>();
    auto request = std::make_shared<Request>(r);
    request->abandoned = shared->abandoned;
    WorkerPool::Shared().Submit([handler, shared, request] {
      GuardedWriter writer(shared);
      try {
        (*handler)(writer, *request);
      } catch (...) {
        // A failing handler still releases the waiting request.
      }
      writer.Finish();
    });

    std::unique_lock lock(shared->mu);
    if (!shared->cv.wait_for(lock, limit, [&] { return shared->done; })) {
      shared->timed_out = true;
      shared->abandoned->store(true);
      lock.unlock();
      w.WriteHeader(503);
      w.Write(message);
      return;
    }
    BufferedResponse& a = shared->answer;
    w.Header() = a.headers();
    if (a.wrote_header() || !a.body().empty()) w.WriteHeader(a.status());
    if (!a.body().empty()) w.Write(a.body());
  };
}

}  // namespace httpserver
