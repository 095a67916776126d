#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "httpserver/http.h"

namespace tovo_mg::httpserver {

// What any one peer can make the server hold. The defaults are the
// service's, but for reserved_descriptors, which only the caller knows;
// tests shrink them to see them act.
struct ServerLimits {
  // A request must arrive whole (head and body) within this of its first
  // byte, and a new connection's first request within this of connecting;
  // past it the connection closes unanswered.
  std::chrono::milliseconds request_time = std::chrono::seconds(10);
  // A kept-alive connection closes after this without a new request.
  std::chrono::milliseconds idle_time = std::chrono::seconds(90);
  // An answer's write gives up, and the connection closes, when the client
  // has taken none of it for this long.
  std::chrono::milliseconds write_stall = std::chrono::seconds(60);
  // Bytes held over all connections for requests not yet read whole; a
  // connection whose bytes would pass it is answered 431 and closed.
  size_t unfinished_bytes = size_t{64} << 20;
  // Open connections at most; 0: the open-file limit less what the rest of
  // the process needs (those open when serving starts and
  // reserved_descriptors) and the server's own page files and spare. At the
  // cap a new connection takes the place of the one that has waited longest
  // with no request in progress.
  size_t max_connections = 0;
  // Descriptors the rest of the process may open beyond those open when
  // serving starts (its own clients, its log): kept back from the
  // connections under the open-file limit, so that a crowd of clients never
  // starves the work the server is there for.
  size_t reserved_descriptors = 0;
};

// Serves plain HTTP/1.0 and 1.1 with keep-alive on one address: every
// connection concurrently over asynchronous I/O, request headers up to 1 MiB.
// Handlers run on an I/O thread and must not wait; one that waits for a peer
// defers its answer (ResponseWriter::Defer). No time-out runs while a
// handler works; ServerLimits bounds the rest of a connection's life.
//
// `admitted` tells from a peer's host (the remote address without its port,
// as handlers see it) whether it may use the service at all. Others
// (outsiders) can only be refused, so they are bounded further: a few
// connections per address and in all (more are closed at once), their
// connection closes after one answer, and one that expects "100 Continue"
// is answered without it (the answer cannot depend on the body). Empty:
// every peer is admitted.
//
// Owned by whoever starts it; Listen and Serve are called from one thread,
// port() from any.
class Server {
 public:
  using Admission = std::function<bool(std::string_view host)>;
  Server(std::string addr, Handler handler, Admission admitted = nullptr,
         ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the "host:port" address; an empty host means every interface, IPv6
  // and IPv4 alike. Fails with the listening error.
  common::Status Listen();
  // The bound port, once listening.
  int port() const;
  // Serves until accepting fails for good, or an I/O thread cannot be
  // started, and returns that error.
  common::Error Serve();
  common::Error ListenAndServe();
  // Stops accepting and serving; Serve then returns. Safe from any thread.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovo_mg::httpserver
