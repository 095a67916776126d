#pragma once

// The cookie jar's bound: the cookies libcurl keeps from the manager's
// answers, shared by every session, stay within kMaxCookieBytes. For the
// transport's own files alone: it holds libcurl's header.

#include <curl/curl.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tovo_mg::tovo::transport::internal {

// Remembers when each cookie was first seen, so that the oldest go first
// once the jar grows past the bound. Owned by the transport for its life;
// thread-safe: every transfer's end calls Cap, from whichever thread ran it.
class CookieBound {
 public:
  // Keeps the cookies within kMaxCookieBytes, the newest first, after a
  // transfer of `easy` may have set some.
  void Cap(CURL* easy);

 private:
  std::mutex mu_;
  uint64_t seq_ = 0;  // guarded by mu_
  // When each cookie libcurl holds was first seen, by domain, path and name.
  std::unordered_map<std::string, uint64_t> seen_;  // guarded by mu_
};

// The cookies `share` holds, one libcurl line each.
std::string CookieLines(CURLSH* share);

}  // namespace tovo_mg::tovo::transport::internal
