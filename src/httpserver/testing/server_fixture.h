#pragma once

// For the server's tests: a raw loopback client and a fixture that runs a
// server on 127.0.0.1 in a thread of its own.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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

namespace tovo_mg::httpserver::testing {

// A blocking loopback client that speaks raw HTTP, so the test sees exactly
// what goes over the wire. Owned by the test; used by one thread at a time.
class RawClient {
 public:
  RawClient(int port, const char* source = nullptr) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (source) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      inet_pton(AF_INET, source, &src.sin_addr);
      bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // A server that neither answers nor closes fails the test, not the run.
    timeval limit{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return connected_; }
  // Closes at once; with `reset`, the server sees a reset instead of the end.
  void HangUp(bool reset) {
    if (reset) {
      linger now{1, 0};
      setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    close(std::exchange(fd_, -1));
  }
  // Ends the sending side only.
  void ShutdownSend() { shutdown(fd_, SHUT_WR); }
  void Send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += n;
    }
  }
  // Whether the server closes the connection before sending anything more;
  // false when it sends something or nothing happens in time.
  bool Closed() {
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  // Reads one answer with a Content-Length body (none for HEAD), or up to
  // the close; bytes of a following answer stay for the next call.
  std::string ReadAnswer(bool head = false) {
    char buf[4096];
    for (;;) {
      auto end = data_.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto cl = data_.find("Content-Length: ");
        size_t len = 0;
        if (!head && cl != std::string::npos && cl < end) {
          len = std::stoul(data_.substr(cl + 16));
        }
        if (data_.size() >= end + 4 + len) {
          std::string answer = data_.substr(0, end + 4 + len);
          data_.erase(0, end + 4 + len);
          return answer;
        }
      }
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::exchange(data_, "");
      data_.append(buf, n);
    }
  }

 private:
  int fd_;
  std::string data_;
  bool connected_ = false;
};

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

// Whether the server closes `c` (within the client's 10 s), sending nothing.
inline bool ClosedSilently(RawClient& c) { return c.Closed(); }

// The descriptors open among the first 4096, client's and server's alike.
inline size_t OpenDescriptorCount() {
  size_t n = 0;
  for (int fd = 0; fd < 4096; ++fd) n += fcntl(fd, F_GETFD) != -1;
  return n;
}

}  // namespace tovo_mg::httpserver::testing
