#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "httpserver/http.h"
#include "logger/logger.h"

namespace cmd {

// The root page: renders "<static_dir>/root.html" with the metrics path;
// answers 500 and logs to `log` when the page cannot be rendered. Immutable;
// safe from many threads; `log` must outlive it.
httpserver::Handler NewRootPage(std::string metrics_path, const logger::Logger& log,
                                std::string static_dir = "../static");

// Whether a client's host (its address without the port) stands on the
// allow list: the same text, byte for byte. The gate and the server's
// bounds on outsiders judge by this one rule.
bool IsAllowed(const std::vector<std::string>& allow_list, std::string_view host);

// Keeps refusals from flooding the log, which an outsider could otherwise
// rotate away in minutes: at most kLinesPerSecond lines per address and
// second; the next line for that address tells how many were left out.
// Shared by both gates; thread-safe.
class RefusalLog {
 public:
  static constexpr int kLinesPerSecond = 10;
  // Addresses tracked at once; beyond it, stale ones are dropped and, if
  // none is stale, lines are written unlimited rather than lost unseen.
  static constexpr size_t kMaxAddresses = 4096;

  // Whether to write the refusal's line now, and if so how many lines of
  // this host were left out before it.
  std::optional<uint64_t> Admit(
      const std::string& host,
      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  struct Window {
    std::chrono::steady_clock::time_point start;
    int lines = 0;
    uint64_t suppressed = 0;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Window> hosts_;  // guarded by mu_
};

// The access gate: admits clients whose IP address equals an allow list entry
// byte for byte and hands their requests on untouched; refuses every other
// client with 403 and the forbidden page, and logs the refusal to `log`
// through `refusals`. Immutable; safe from many threads; `log` must outlive
// it.
httpserver::Handler NewAccessGate(
    std::shared_ptr<const std::string> bad_gateway, std::vector<std::string> allow_list,
    httpserver::Handler next, const logger::Logger& log,
    std::string static_dir = "../static",
    std::shared_ptr<RefusalLog> refusals = std::make_shared<RefusalLog>());

}  // namespace cmd
