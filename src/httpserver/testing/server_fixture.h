#pragma once

// For the server's tests: a fixture that runs a server on 127.0.0.1 in a
// thread of its own, and what its cases share.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "httpserver/buffered_response.h"
#include "httpserver/server.h"
#include "httpserver/testing/raw_client.h"

namespace tovo_mg::httpserver::testing {

// Starts a server and serves it until the case ends. Owned by gtest; the
// case's own thread starts it.
class ServerTest : public ::testing::Test {
 protected:
  void Start(const std::string& addr, Handler h, Server::Admission admitted = nullptr,
             ServerLimits limits = {}) {
    server_ = std::make_unique<Server>(addr, std::move(h), std::move(admitted), limits);
    ASSERT_TRUE(server_->Listen().ok());
    thread_ = std::thread([this] { served_ = server_->Serve(); });
  }
  void TearDown() override {
    if (server_) server_->Close();
    if (thread_.joinable()) thread_.join();
  }
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::optional<common::Error> served_;
};

// Deferred answers that wait for the test to release them, each on a thread
// of its own. Declared in the case, so that its threads are joined before
// the server goes: a connection must not outlive it. Thread-safe.
class HeldAnswers {
 public:
  ~HeldAnswers() {
    Release();
    std::lock_guard lock(mu_);
    for (auto& t : threads_) t.join();
  }
  // From a handler: defers its answer, `body`, until Release.
  void Defer(ResponseWriter& w, std::string body) {
    std::lock_guard lock(mu_);
    threads_.emplace_back(
        [pending = w.Defer(), released = released_, body = std::move(body)]() mutable {
          released.wait();
          BufferedResponse a;
          a.Write(body);
          pending->Answer(std::move(a));
          pending.reset();
        });
  }
  void Release() {
    std::call_once(release_once_, [this] { release_.set_value(); });
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::once_flag release_once_;
  std::mutex mu_;
  std::vector<std::thread> threads_;  // guarded by mu_
};

// How long a case waits for something a working server does at once: far
// past any delay a busy machine adds, so only a fault runs it out, and
// short enough that a fault fails the case instead of hanging the suite.
inline constexpr std::chrono::seconds kWaitLimit{60};

// Whether the server closes `c` (within the client's wait), sending nothing.
inline bool ClosedSilently(RawClient& c) { return c.Closed(); }

// Waits until the server has read everything `c` sent, so that what `c`
// sends next comes to it in a read of its own; fails after kWaitLimit.
inline ::testing::AssertionResult AwaitServerRead(const RawClient& c) {
  const auto give_up = std::chrono::steady_clock::now() + kWaitLimit;
  while (!c.ServerHasRead()) {
    if (std::chrono::steady_clock::now() > give_up) {
      return ::testing::AssertionFailure()
             << "the server did not read what was sent within " << kWaitLimit.count()
             << " s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ::testing::AssertionSuccess();
}

// The descriptors open among the first 4096, client's and server's alike.
inline size_t OpenDescriptorCount() {
  size_t n = 0;
  for (int fd = 0; fd < 4096; ++fd) n += fcntl(fd, F_GETFD) != -1;
  return n;
}

}  // namespace tovo_mg::httpserver::testing
