#pragma once

// One accepted connection of the server, from its first byte to its close.
// Private to the server: it brings in Asio.

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <utility>

#include "httpserver/connection_limits.h"
#include "httpserver/http.h"

namespace tovo_mg::httpserver {

// What the server and its connections share; connections hold it, so it
// outlives the last of them. Thread-safe.
struct SharedState {
  SharedState(Handler h, ServerLimits l)
      : handler(std::move(h)), limits(l), unfinished(l.unfinished_bytes) {}
  const Handler handler;
  const ServerLimits limits;
  OutsiderCount outsiders;
  UnfinishedBytes unfinished;
  ConnectionTable connections;
};

// Serves one accepted connection on its socket's strand until it closes:
// reads each request, runs the handler, writes the answer, within the
// limits of `shared`. `remote` is the peer's address as handlers see it;
// `outsider` the ticket of a peer off the allow list, null for one admitted.
// Without room in the connection table (every place holds a request in
// progress) the connection closes at once.
void ServeConnection(boost::asio::ip::tcp::socket socket, std::string remote,
                     std::shared_ptr<SharedState> shared, std::shared_ptr<void> outsider);

}  // namespace tovo_mg::httpserver
