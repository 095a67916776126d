#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cmd/allow_list.h"
#include "httpserver/http.h"
#include "logger/logger.h"

namespace tovo_mg::cmd {

// The root page: renders "<static_dir>/root.html" with the metrics path;
// answers 500 and logs to `log` when the page cannot be rendered. Immutable;
// safe from many threads; `log` must outlive it.
httpserver::Handler NewRootPage(std::string metrics_path, const logger::Logger& log,
                                std::string static_dir);

// Keeps refusals from flooding the log, which outsiders could otherwise
// rotate away in minutes, without hiding who was refused. An address (an
// IPv6 client by its /64, which one holder usually owns whole) gets at most
// kLinesPerSecond "Forbidden" lines in a window of a second from its first
// refusal; when the window ends with refusals left out, one line names the
// address and their count. All refusal lines together, that count line and
// the summary included, stay within kLinesInAll a second; what this leaves
// out is counted in one summary line after the second, naming the busiest
// addresses, so an intruder that keeps trying in a flood is named.
//
// A decision table without I/O: the gate asks it and writes what it says.
// Owned jointly by both gates, so a refusal counts the same whichever route
// it asked for; thread-safe.
class RefusalLog {
 public:
  static constexpr int kLinesPerSecond = 10;
  static constexpr int kLinesInAll = 100;
  // Addresses in a window at once; past it the oldest window is ended early
  // (its count reported), so the limit per address always holds.
  static constexpr size_t kMaxAddresses = 4096;
  // Distinct addresses a summary tells apart; past it, it counts this many.
  static constexpr size_t kMaxSummaryAddresses = 65536;
  // Addresses a summary names.
  static constexpr size_t kBusiest = 3;

  // Refusals whose lines were left out: of one address, or of all.
  struct LeftOut {
    std::string address;
    uint64_t suppressed = 0;
  };
  struct Summary {
    uint64_t suppressed = 0;
    uint64_t addresses = 0;
    std::vector<LeftOut> busiest;  // the most first, at most kBusiest
  };
  // The lines owed now, to be written in this order.
  struct Report {
    std::optional<Summary> summary;  // of a second that is over
    std::vector<LeftOut> addresses;  // of windows that are over
  };
  struct Verdict {
    Report report;
    // Whether to write this refusal's lines.
    bool write = false;
  };

  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `clock` tells the time of calls that give none; tests pass their own.
  explicit RefusalLog(Clock clock = nullptr);

  // A refusal of `host` that wants `lines` lines (its "Forbidden" line, and
  // the page's error line when the page failed): all of them or none.
  Verdict Admit(std::string_view host, int lines = 1);
  Verdict Admit(std::string_view host, int lines,
                std::chrono::steady_clock::time_point now);
  // The lines owed for windows that are over; called on admitted requests
  // too, so counts are written soon after a flood or a burst ends even when
  // no refusal follows. Cheap while nothing is owed.
  Report Flush();
  Report Flush(std::chrono::steady_clock::time_point now);

  // What an address counts as: an IPv4 address (also one mapped into IPv6)
  // as itself, an IPv6 address as its /64 ("2001:db8:1:2::/64"), anything
  // else as its text.
  static std::string CountedAs(std::string_view host);

 private:
  struct Window {
    std::string address;
    std::chrono::steady_clock::time_point start;
    int lines = 0;
    uint64_t suppressed = 0;
  };
  // Ends the second in all if it is over; the summary goes into `report`.
  void RollLocked(std::chrono::steady_clock::time_point now, Report* report);
  // Ends the windows that are over, oldest first.
  void ExpireLocked(std::chrono::steady_clock::time_point now, Report* report);
  // Reports an ended window's count: a line if the second has room, else
  // in the summary.
  void EndWindowLocked(const Window& window, Report* report);
  void SummedLocked(const std::string& address, uint64_t count);
  void UpdateOwedLocked();
  Report FlushLocked(std::chrono::steady_clock::time_point now);
  Verdict AdmitLocked(std::string_view host, int lines,
                      std::chrono::steady_clock::time_point now);

  const Clock clock_;
  std::mutex mu_;
  // Open windows, oldest start first, and where each address's stands.
  std::list<Window> windows_;                                           // guarded by mu_
  std::unordered_map<std::string, std::list<Window>::iterator> index_;  // guarded by mu_
  size_t windows_owing_ = 0;  // windows with suppressed > 0; guarded by mu_
  // The second in all.
  std::chrono::steady_clock::time_point second_start_;          // guarded by mu_
  int second_lines_ = 0;                                        // guarded by mu_
  uint64_t second_suppressed_ = 0;                              // guarded by mu_
  std::unordered_map<std::string, uint64_t> second_addresses_;  // guarded by mu_
  // Something is owed: a summary or a window's count. Read without mu_.
  std::atomic<bool> owed_{false};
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

}  // namespace tovo_mg::cmd
