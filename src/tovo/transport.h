#pragma once

// The HTTP side of the API client: GET requests over libcurl with the
// client settings, several side by side from the caller's thread, redirects
// followed here so that each hop gets its own proxy choice and each request
// its one time limit. libcurl stays inside transport.cc and transport/.

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"
#include "tovo/answer/buffer.h"
#include "tovo/client_settings.h"
#include "tovo/proxy.h"
#include "tovo/query_control.h"

namespace tovo_mg::tovo {
namespace testing {
struct TransportPeer;
}  // namespace testing

// The largest answer body kept, after gzip decoding: an answer that grows
// past it is dropped as it arrives, so a manager (or a gzip bomb on the way)
// cannot make the exporter hold more. The largest real answers (a 100,000-VM
// cloud in one piece) are about 200 MB.
inline constexpr size_t kMaxAnswerBytes = size_t{1} << 30;

// The text of a request whose answer could not be held or read for want of
// memory; the request fails, the process goes on.
inline constexpr std::string_view kOutOfMemoryText = "out of memory reading the answer";

// The error a request fails with once its stop token was stopped, of kind
// kCancelled: nobody waits for its answer, so the collector never logs it.
inline common::Error Abandoned() {
  return common::Error(
      "the scrape was abandoned after its time limit: its requests were dropped",
      common::ErrorKind::kCancelled);
}

// The cookies kept from the manager's answers, in all (name, value and
// attributes as libcurl lists them): a session cookie or two is what a
// manager sets; a peer that sets new ones on every answer must not grow the
// process and every request without end. The oldest go first.
inline constexpr size_t kMaxCookieBytes = 64 * 1024;

// The budget error of a collection whose answers together grew past
// kMaxCollectionAnswerBytes.
common::Error OverCollectionBudget();

// The error of a request whose body listener threw; called inside the catch
// block. Out of memory reads kOutOfMemoryText, any other exception tells
// its cause. Itself may throw std::bad_alloc.
common::Error ListenerThrew();

// The API client's way to the manager: batches of GETs whose bodies are
// handed over as they arrive. HttpTransport speaks HTTP; tests hand the
// client a fake (tovo/testing/fake_transport.h) that answers in-process.
// Implementations are safe to call from several threads, each batch from one.
class Transport {
 public:
  // Called after each piece of a body was appended to it, with the HTTP
  // status of the answer the body belongs to (a redirect's too), so the body
  // can be read while the rest of it arrives. It runs inside the transport's
  // receiving (libcurl's write callback): an error ends the transfer at
  // once, and the request fails with its text; an exception does the same
  // with its cause (ListenerThrew).
  using BodyListener = std::function<common::Status(int status, AnswerBuffer& body)>;

  struct Done {
    size_t tag;
    // The final HTTP status, or the error of the transport: its text is
    // "GET scheme://host[:port]/path: " and the cause, and never holds the
    // query, userinfo or anything else of the URL.
    common::Result<int> status;
  };

  // GETs that run side by side, driven from the caller's thread by Next.
  // Once the batch's stop token is stopped, every transfer ends within
  // moments. The decoded bytes of every answer count against the batch's
  // budget when one is given. Owned by one caller; not thread-safe, but the
  // stop token may be stopped from any thread.
  class Batch {
   public:
    virtual ~Batch() = default;
    // Starts a GET of `url` whose final answer's body goes into `body`
    // (emptied first, and for every redirect); `tag` names it in Next;
    // `listener`, when not null, hears of every piece. At most kMaxInFlight
    // at once; `body` and `listener` must outlive the request.
    virtual common::Status Start(size_t tag, const std::string& url, AnswerBuffer* body,
                                 const BodyListener* listener) = 0;
    // Waits until one request is done. Fails when none is in flight, and
    // as soon as the batch's stop token is stopped, dropping every request
    // in flight; the error is Abandoned().
    virtual common::Result<Done> Next() = 0;
  };

  virtual ~Transport() = default;
  virtual std::unique_ptr<Batch> NewBatch(std::stop_token stop,
                                          CollectionBudget* budget) = 0;
};

// Owned by the ApiClient for the life of the process; safe to call from
// several threads. Connections stay open in sessions (a curl multi handle
// with its transfer handles); a request borrows an idle session. One session
// stays idle with at most max_idle_connections_per_host connections (a
// batch may use up to kMaxInFlight; the rest close as it ends, and a session
// that comes back while another is idle is closed). Cookies (within
// kMaxCookieBytes), the DNS cache and TLS sessions are shared by all
// sessions.
class HttpTransport final : public Transport {
 public:
  // Checks every libcurl option the client sets, so that a libcurl that
  // lacks one fails here, at start-up, rather than on a scrape.
  static common::Result<std::unique_ptr<HttpTransport>> Make(ClientSettings settings,
                                                             ProxyEnvironment proxies);
  ~HttpTransport() override;
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // A batch over libcurl. Borrows a session for its life; the body
  // callback and libcurl's progress callback look at the stop token, and
  // the wait wakes.
  class Batch final : public Transport::Batch {
   public:
    explicit Batch(HttpTransport& transport, std::stop_token stop = {},
                   CollectionBudget* budget = nullptr);
    // Drops the requests still in flight.
    ~Batch() override;
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    common::Status Start(size_t tag, const std::string& url, AnswerBuffer* body,
                         const BodyListener* listener) override;
    common::Result<Done> Next() override;
    size_t in_flight() const;

   private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };

  std::unique_ptr<Transport::Batch> NewBatch(std::stop_token stop,
                                             CollectionBudget* budget) override;

 private:
  friend struct testing::TransportPeer;
  // Made by Make alone, which checks the options this sets.
  HttpTransport(ClientSettings settings, ProxyEnvironment proxies);
  // Idle sessions kept for reuse right now.
  size_t IdleSessions() const;
  // The cookies kept, one libcurl line each.
  std::string CookieLines() const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "scheme://host[:port]/path" of a URL, for error texts; without query,
// fragment and userinfo. A URL that cannot be parsed is shown as the text
// before its "?", with any userinfo removed.
std::string UrlForErrors(const std::string& url);

}  // namespace tovo_mg::tovo
