#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "cmd/allow_list.h"
#include "httpserver/http.h"
#include "logger/logger.h"

namespace cmd {

// The root page: renders "<static_dir>/root.html" with the metrics path;
// answers 500 and logs to `log` when the page cannot be rendered. Immutable;
// safe from many threads; `log` must outlive it.
httpserver::Handler NewRootPage(std::string metrics_path, const logger::Logger& log,
                                std::string static_dir);

// Keeps refusals from flooding the log, which outsiders could otherwise
// rotate away in minutes: at most kLinesPerSecond lines per address and
// second, the next line for that address telling how many were left out;
// and at most kLinesInAll lines a second from all addresses together, the
// lines this limit leaves out counted in one summary line once the second
// is over. Owned jointly by both gates, so a refusal counts the same
// whichever route it asked for; thread-safe.
class RefusalLog {
 public:
  static constexpr int kLinesPerSecond = 10;
  static constexpr int kLinesInAll = 100;
  // Addresses tracked at once; beyond it, stale ones are dropped and, if
  // none is stale, lines are written without the count per address (the
  // limit in all still holds).
  static constexpr size_t kMaxAddresses = 4096;
  // Distinct addresses a summary tells apart; past it, it counts this many.
  static constexpr size_t kMaxSummaryAddresses = 65536;

  // The lines the limit in all left out during one second, and from how
  // many addresses.
  struct Summary {
    uint64_t suppressed = 0;
    uint64_t addresses = 0;
  };
  struct Verdict {
    // The summary of a second that is over, to be written first.
    std::optional<Summary> summary;
    // Whether to write this refusal's line, and if so how many lines of its
    // host were left out before it.
    std::optional<uint64_t> line;
  };

  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `clock` tells the time of calls that give none; tests pass their own.
  explicit RefusalLog(Clock clock = nullptr);

  Verdict Admit(const std::string& host) { return Admit(host, clock_()); }
  Verdict Admit(const std::string& host, std::chrono::steady_clock::time_point now);
  // The summary owed for a second that is over, if any; called on admitted
  // requests too, so a count is written soon after a flood ends even when
  // no refusal follows. Cheap while nothing is owed.
  std::optional<Summary> Flush();
  std::optional<Summary> Flush(std::chrono::steady_clock::time_point now);

 private:
  struct Window {
    std::chrono::steady_clock::time_point start;
    int lines = 0;
    uint64_t suppressed = 0;
  };
  struct AllWindow {
    std::chrono::steady_clock::time_point start;
    int lines = 0;
    uint64_t suppressed = 0;
    std::unordered_set<std::string> hosts;  // of the suppressed lines
  };
  // Ends the window in all if its second is over; returns its summary.
  std::optional<Summary> RollLocked(std::chrono::steady_clock::time_point now);

  const Clock clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Window> hosts_;  // guarded by mu_
  AllWindow all_;                                  // guarded by mu_
  std::atomic<bool> owed_{false};  // all_.suppressed > 0; read without mu_
};

// The access gate: admits clients on the allow list and hands their requests
// on untouched; refuses every other client with 403 and the forbidden page,
// and logs the refusal to `log` through `refusals`. Immutable; safe from many
// threads; `log` must outlive it.
httpserver::Handler NewAccessGate(std::shared_ptr<const std::string> bad_gateway,
                                  std::shared_ptr<const AllowList> allow_list,
                                  httpserver::Handler next, const logger::Logger& log,
                                  std::string static_dir,
                                  std::shared_ptr<RefusalLog> refusals);

}  // namespace cmd
