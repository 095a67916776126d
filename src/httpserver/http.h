#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tovo_mg::httpserver {

// HTTP header fields with case-insensitive names, in insertion order.
// Not thread-safe; owned by the request or response it belongs to.
class Headers {
 public:
  // First value of the field, or empty.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const {
    return fields_;
  }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// One request as the server read it. Owned by its connection; a handler only
// reads it.
struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // decoded path part of the target
  std::string raw_query;
  int version = 11;  // 10 or 11
  Headers headers;
  // The peer's address as "host:port", an IPv6 host in square brackets, an
  // IPv4 peer in dotted form also on a dual-stack socket.
  std::string remote_addr;
};

class BufferedResponse;

// An answer a handler promised to give after it returned (see
// ResponseWriter::Defer). Shared by the handler's threads and the server;
// thread-safe.
class PendingAnswer {
 public:
  virtual ~PendingAnswer() = default;
  // Sends the whole answer; only the first call counts, later ones return
  // false.
  virtual bool Answer(BufferedResponse answer) = 0;
  // Runs `fn` on the server's I/O once `delay` has passed, unless the answer
  // went out before. `fn` must not wait.
  virtual void After(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // Runs `fn` on the server's I/O if the client hangs up (or its connection
  // fails) before the answer went out; the answer is then dropped, and a
  // timer of After no longer fires. At once when the client is already gone.
  // Only the last `fn` given counts. `fn` must not wait.
  virtual void WhenGone(std::function<void()> fn) = 0;
};

// Where a handler writes its answer. Headers may change until the status is
// written; the first Write without a status sends 200. Owned by the
// connection, used by one handler thread at a time.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Sets the status; later calls are ignored (and reported on stderr).
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes; returns false when the bytes can no longer reach the
  // client (for example after a time-out answer).
  virtual bool Write(std::string_view bytes) = 0;
  // Lets the handler return before its answer is known: the connection waits
  // for PendingAnswer::Answer, and nothing written here goes out. Null where
  // the writer cannot wait.
  virtual std::shared_ptr<PendingAnswer> Defer() { return nullptr; }
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// The plain-text error reply: the text and a newline, Content-Type
// "text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff".
void ReplyError(ResponseWriter& w, std::string_view text, int status);

// Reports a handler that threw, in one escaped line on standard error; the
// caller answers with the plain 500 reply.
void ReportHandlerFailure(const Request& r, const char* what);

// Whether two ASCII texts are equal but for case, as HTTP compares field
// names and codings.
bool EqualFold(std::string_view a, std::string_view b);

// Splits "host:port" the usual way: the last colon separates the port, an
// IPv6 host loses its square brackets.
common::Status SplitHostPort(std::string_view hostport, std::string* host,
                             std::string* port);

}  // namespace tovo_mg::httpserver
