#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "httpserver/connection_limits.h"
#include "httpserver/http.h"

namespace tovo_mg::httpserver {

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
