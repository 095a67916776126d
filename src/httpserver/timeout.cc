#include "httpserver/timeout.h"

#include <exception>
#include <memory>
#include <mutex>

#include "httpserver/buffered_response.h"

namespace httpserver {
namespace {

// What the inner handler and the timer share. Lives until both are done
// with it.
struct Shared {
  std::mutex mu;
  bool done = false;        // guarded by mu
  bool timed_out = false;   // guarded by mu
  BufferedResponse answer;  // guarded by mu
  std::stop_source stop;  // stopped at the limit
};

// The inner handler's writer: buffers until the limit passes, refuses after.
// Used by the inner handler's thread only.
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
  // Replaces whatever was written by the plain 500 reply.
  void Fail() {
    std::lock_guard lock(s_->mu);
    committed_ = true;
    s_->answer = BufferedResponse();
    Error(s_->answer, "Internal Server Error", 500);
  }
  // The finished answer, unless the limit passed first.
  std::optional<BufferedResponse> Finish() {
    std::lock_guard lock(s_->mu);
    if (s_->timed_out) return std::nullopt;
    if (!committed_) s_->answer.headers() = headers_;
    s_->done = true;
    return std::move(s_->answer);
  }

 private:
  // Carries the headers over once the inner handler starts its answer, as
  // a direct writer would freeze them at that point.
  void Commit() {
    if (committed_) return;
    committed_ = true;
    s_->answer.headers() = headers_;
  }

  std::shared_ptr<Shared> s_;
  Headers headers_;
  bool committed_ = false;
};

}  // namespace

Handler TimeoutHandler(Handler inner, std::chrono::milliseconds limit,
                       std::string message, WorkerPool& pool) {
  auto handler = std::make_shared<Handler>(std::move(inner));
  return [handler, limit, message, &pool](ResponseWriter& w, const Request& r) {
    std::shared_ptr<PendingAnswer> pending = w.Defer();
    if (!pending) return (*handler)(w, r);

    auto shared = std::make_shared<Shared>();
    auto request = std::make_shared<Request>(r);
    request->stop = shared->stop.get_token();
    const bool started = pool.TrySubmit([handler, shared, request, pending] {
      GuardedWriter writer(shared);
      try {
        (*handler)(writer, *request);
      } catch (const std::exception& e) {
        ReportHandlerFailure(*request, e.what());
        writer.Fail();
      } catch (...) {
        ReportHandlerFailure(*request, "unknown exception");
        writer.Fail();
      }
      if (auto answer = writer.Finish()) pending->Answer(std::move(*answer));
    });
    if (!started) {
      BufferedResponse busy;
      Error(busy, "Service Unavailable: every worker is busy", 503);
      pending->Answer(std::move(busy));
      return;
    }
    pending->After(limit, [shared, pending, message] {
      {
        std::lock_guard lock(shared->mu);
        if (shared->done) return;
        shared->timed_out = true;
        shared->stop.request_stop();
      }
      BufferedResponse late;
      late.WriteHeader(503);
      late.Write(message);
      pending->Answer(std::move(late));
    });
  };
}

}  // namespace httpserver
