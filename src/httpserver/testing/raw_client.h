#pragma once

// A raw loopback client for the server's tests and its fuzz target: plain
// sockets, no test framework, so both can use it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tovo_mg::httpserver::testing {

// A blocking loopback client that speaks raw HTTP, so the caller sees exactly
// what goes over the wire. Owned by the test; used by one thread at a time.
class RawClient {
 public:
  // Connects to 127.0.0.1:`port`, from the address `source` when given. A
  // server that neither answers nor closes within `wait` fails the caller's
  // read, not the run.
  explicit RawClient(int port, const char* source = nullptr,
                     std::chrono::seconds wait = std::chrono::seconds(10)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (source) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      inet_pton(AF_INET, source, &src.sin_addr);
      bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval limit{static_cast<time_t>(wait.count()), 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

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
  // Sends what the server takes; a server that closes early (as it may on a
  // bad request) ends the sending.
  void Send(std::string_view s) {
    size_t off = 0;
    while (off < s.size()) {
      const ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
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
  // Appends everything up to the server's close (or reset) to `*out`; false
  // when the server does neither in time.
  bool ReadToEnd(std::string* out) {
    out->append(std::exchange(data_, ""));
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
      out->append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string data_;
  bool connected_ = false;
};

}  // namespace tovo_mg::httpserver::testing
