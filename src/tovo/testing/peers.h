#pragma once

// For tests, benchmarks and fuzz targets only: what they may see of the
// manager client's classes beyond their interfaces, and the shortcuts they
// take that production code must not.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "tovo/answer.h"
#include "tovo/api_client.h"
#include "tovo/transport.h"

namespace tovo::testing {

// A buffer holding `bytes`; aborts when the memory cannot be had, which a
// test cannot recover from anyway.
inline AnswerBuffer BufferOf(std::string_view bytes) {
  AnswerBuffer buffer;
  if (!buffer.Append(bytes)) std::abort();
  return buffer;
}

// One GET over `transport`, as a batch of one: the final HTTP status, or the
// error of the transport.
inline common::Result<int> Get(HttpTransport& transport, const std::string& url,
                               AnswerBuffer& body,
                               const HttpTransport::BodyListener& listener = {},
                               std::stop_token stop = {}) {
  HttpTransport::Batch batch(transport, std::move(stop));
  if (common::Status started = batch.Start(0, url, &body, &listener); !started.ok()) {
    return started.error();
  }
  common::Result<HttpTransport::Batch::Done> done = batch.Next();
  if (!done.ok()) return done.error();
  return std::move(done->status);
}

struct AnswerReaderPeer {
  // Reads answers in windows of `bytes` (SIZE_MAX / 4: always whole).
  static void SetWindow(AnswerReader& r, size_t bytes) { r.set_window(bytes); }
  // Windows read since the reader was made.
  static uint64_t Windows(const AnswerReader& r) { return r.windows(); }
};

struct ApiClientPeer {
  // The URL of one signed command, as it is sent.
  static std::string SignedUrl(const ApiClient& c, std::string_view command,
                               const Params& params) {
    return c.SignedUrl(command, params);
  }
  // The cookies the client keeps, one line each.
  static std::string CookieLines(const ApiClient& c);
};

struct TransportPeer {
  // Idle sessions kept for reuse right now.
  static size_t IdleHandles(const HttpTransport& t) { return t.IdleHandles(); }
  static std::string CookieLines(const HttpTransport& t) { return t.CookieLines(); }
};

inline std::string ApiClientPeer::CookieLines(const ApiClient& c) {
  return TransportPeer::CookieLines(*c.transport_);
}

}  // namespace tovo::testing
