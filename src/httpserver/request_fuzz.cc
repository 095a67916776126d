// Fuzzes the whole request path of a running server: the first byte picks
// an admitted peer or an outsider, the rest goes over a loopback connection
// whose sending side is then closed. Whatever was sent, the process must not
// crash, the connection must end, and a well-formed request on a new
// connection must still be answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "httpserver/buffered_response.h"
#include "httpserver/mux.h"
#include "httpserver/server.h"

namespace {

int Port() {
  static const int kPort = [] {
    auto* mux = new tovo_mg::httpserver::ServeMux();
    auto ok = [](tovo_mg::httpserver::ResponseWriter& w,
                 const tovo_mg::httpserver::Request& r) {
      if (r.path == "/throw") throw std::runtime_error("thrown by the handler");
      w.Write("ok");
    };
    (void)mux->Handle("/", ok);
    // A handler that answers later, from a timer, as the metrics handler does.
    (void)mux->Handle("/metrics", [](tovo_mg::httpserver::ResponseWriter& w,
                                     const tovo_mg::httpserver::Request&) {
      std::shared_ptr<tovo_mg::httpserver::PendingAnswer> pending = w.Defer();
      if (!pending) return w.Write("now\n"), void();
      pending->After(std::chrono::milliseconds(100), [pending] {
        tovo_mg::httpserver::BufferedResponse late;
        late.Write("late\n");
        pending->Answer(std::move(late));
      });
    });
    auto* server = new tovo_mg::httpserver::Server(
        "127.0.0.1:0",
        [mux](tovo_mg::httpserver::ResponseWriter& w,
              const tovo_mg::httpserver::Request& r) { mux->Serve(w, r); },
        [](std::string_view host) { return host == "127.0.0.1"; });
    if (!server->Listen().ok()) std::abort();
    std::thread([server] { server->Serve(); }).detach();
    return server->port();
  }();
  return kPort;
}

int Connect(const char* source) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, source, &src.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(Port()));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  // The server must end every exchange well within this.
  timeval limit{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Reads until the server closes; false if it never does.
bool ReadToEnd(int fd, std::string* out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
    out->append(buf, static_cast<size_t>(n));
  }
}

void SendAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may close early, as it may on a bad request
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char* source = (data[0] & 1) ? "127.0.0.2" : "127.0.0.1";
  const int fd = Connect(source);
  SendAll(fd, data + 1, size - 1);
  shutdown(fd, SHUT_WR);
  std::string answer;
  if (!ReadToEnd(fd, &answer)) std::abort();
  close(fd);

  const int probe = Connect("127.0.0.1");
  const char request[] = "GET / HTTP/1.0\r\n\r\n";
  SendAll(probe, reinterpret_cast<const uint8_t*>(request), sizeof request - 1);
  std::string reply;
  if (!ReadToEnd(probe, &reply) || reply.rfind("HTTP/1.0 200 OK\r\n", 0) != 0) {
    std::abort();
  }
  close(probe);

  return 0;
}
