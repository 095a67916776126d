#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "httpserver/http.h"

namespace httpserver {

// Serves plain HTTP/1.0 and 1.1 with keep-alive on one address: every
// connection concurrently over asynchronous I/O, no read, write or idle
// time-outs, request headers up to 1 MiB. Requests that `offload` picks (all,
// when it is empty) run on a worker of their own; the others answer on an I/O
// thread and must not wait for long.
// Owned by whoever starts it; Listen and Serve are called from one thread,
// port() from any.
class Server {
 public:
  using Offload = std::function<bool(const Request&)>;
  Server(std::string addr, Handler handler, Offload offload = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the "host:port" address; an empty host means every interface, IPv6
  // and IPv4 alike. Fails with the listening error.
  common::Status Listen();
  // The bound port, once listening.
  int port() const;
  // Serves until accepting fails for good, and returns that error.
  common::Error Serve();
  common::Error ListenAndServe();
  // Stops accepting and serving; Serve then returns. Safe from any thread.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace httpserver
