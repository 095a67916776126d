#pragma once

// For tests, benchmarks and fuzz targets only: what they may see of the
// manager client's classes beyond their interfaces.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tovo/answer.h"
#include "tovo/api_client.h"
#include "tovo/transport.h"

namespace tovo::testing {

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
