#pragma once

// A raw loopback client for the server's tests and its fuzz target: plain
// sockets, no test framework, so both can use it.

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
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
  // read, not the run; the default is far past any delay a busy machine
  // adds to what a working server does at once.
  explicit RawClient(int port, const char* source = nullptr,
                     std::chrono::seconds wait = std::chrono::seconds(60))
      : port_(port) {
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
  // bad request) ends the sending, and the result is false.
  bool Send(std::string_view s) {
    size_t off = 0;
    while (off < s.size()) {
      const ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Whether the server closes the connection before sending anything more;
  // false when it sends something or nothing happens in time.
  bool Closed() {
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  // Whether the server has closed the connection by now, without waiting;
  // what it sent before stays to be read.
  bool ClosedByNow() {
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  // Whether the server has read everything sent so far: none of it waits
  // unacknowledged here, nor unread at the server's end. The server must run
  // in this process, where its end is found by its ports. Linux only.
  bool ServerHasRead() const {
    int unacknowledged = 0;
    if (ioctl(fd_, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged > 0) return false;
    const int server_end = ServerEnd();
    int unread = 0;
    return server_end >= 0 && ioctl(server_end, SIOCINQ, &unread) == 0 && unread == 0;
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
  // The port of a socket's own end (`name` getsockname) or of its peer's
  // (getpeername); -1 when it has none.
  static int PortOf(int fd, int (*name)(int, sockaddr*, socklen_t*)) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (name(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
    if (a.ss_family == AF_INET)
      return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    if (a.ss_family == AF_INET6)
      return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    return -1;
  }
  // The descriptor of the server's end of this connection among the first
  // 4096 of this process, or -1.
  int ServerEnd() const {
    const int own = PortOf(fd_, getsockname);
    for (int fd = 0; fd < 4096 && own >= 0; ++fd) {
      if (fd != fd_ && PortOf(fd, getsockname) == port_ &&
          PortOf(fd, getpeername) == own) {
        return fd;
      }
    }
    return -1;
  }

  int port_;
  int fd_;
  std::string data_;
  bool connected_ = false;
};

}  // namespace tovo_mg::httpserver::testing
