#pragma once

// The small pieces of HTTP/1 the server reads and writes itself: request
// targets, the peer's address, and answer heads written without Beast's
// fields and serializer (which cost more than all else an answer of the root
// page needs). Included only by the server's own files: it brings in Asio.

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tovo_mg::httpserver {

// The peer's address as handlers see it: "host:port", an IPv6 host in square
// brackets, an IPv4 peer in dotted form also on a dual-stack socket.
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& ep);

// Decodes %XX escapes into `*out`; false at a malformed one.
bool PercentDecode(std::string_view in, std::string* out);

// Splits a request target into its decoded path and raw query; accepts the
// origin form and the absolute form.
bool ParseTarget(std::string_view target, std::string* path, std::string* query);

// The Date field, formatted once a second on each thread.
const std::string& HttpDate();

// An answer as it goes out: the head written here and the body. Owned by
// the write in progress; used on its connection's strand only.
struct Outgoing {
  std::string head;
  // Shared with the other clients a handler sent the same answer to.
  std::shared_ptr<const std::string> body;
  size_t sent = 0;

  size_t size() const { return head.size() + (body ? body->size() : 0); }
  // What is left to send.
  std::array<boost::asio::const_buffer, 2> Rest() const {
    const size_t in_head = std::min(sent, head.size());
    const size_t in_body = sent - in_head;
    const std::string_view b = body ? std::string_view(*body) : std::string_view();
    return {boost::asio::buffer(head.data() + in_head, head.size() - in_head),
            boost::asio::buffer(b.data() + in_body, b.size() - in_body)};
  }
};

// The status line, as "HTTP/1.1 200 OK\r\n".
void StartHead(std::string& head, int version, int status);

void AddField(std::string& head, std::string_view name, std::string_view value);

// Whether an answer with this status has a body (and a length).
bool BodyAllowed(int status);

}  // namespace tovo_mg::httpserver
