#pragma once

// The HTTP side of the API client: GET requests over libcurl with the
// client settings, redirects followed here so that each hop gets its own
// proxy choice and the whole request its one time limit. libcurl stays inside
// transport.cc.

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "tovo/answer.h"
#include "tovo/client_settings.h"
#include "tovo/proxy.h"

namespace tovo {

// Owned by the ApiClient for the life of the process; safe to call from
// several threads. Idle connections live in up to
// max_idle_connections_per_host idle curl handles (a handle that comes back
// while that many are idle is closed with its connections); cookies, the DNS
// cache and TLS sessions are shared by all handles.
class HttpTransport {
 public:
  HttpTransport(ClientSettings settings, ProxyEnvironment proxies);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Called after each piece of a body was appended to it, with the HTTP
  // status of the answer the body belongs to (a redirect's too), so the body
  // can be read while the rest of it arrives.
  using BodyListener = std::function<void(int status, AnswerBuffer& body)>;

  // Sends one GET to `url`, follows redirects up to max_requests requests in
  // all, and reads the final answer's whole body into `body` (emptied first,
  // and for every redirect). Returns the final HTTP status, or the error of
  // the transport: its text is "GET scheme://host[:port]/path: " and the
  // cause, and never holds the query, userinfo or anything else of the URL.
  common::Result<int> Get(const std::string& url, AnswerBuffer& body,
                          const BodyListener& listener = {});

  // Idle curl handles kept for reuse right now (for tests).
  size_t IdleHandles() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "scheme://host[:port]/path" of a URL, for error texts; without query,
// fragment and userinfo. A URL that cannot be parsed is shown as the text
// before its "?", with any userinfo removed.
std::string UrlForErrors(const std::string& url);

}  // namespace tovo
