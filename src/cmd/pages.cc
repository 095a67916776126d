/*
 * Builds two request handlers and the bookkeeping that limits what refused clients can write to
 * the log. The gate splits the client address, checks the allow list, and either passes the
 * request on or answers with an error page. Each request that gets past the split asks RefusalLog
 * for a report, which is logged outside its mutex. Inside, two limits work together: a window per
 * address, held in a list with an index into it, and one second shared by all addresses. The
 * public calls take the mutex and then run the Locked helpers, which expect it to be held.
 */
#include "cmd/pages.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "logger/logger.h"
#include "logger/messages.h"
#include "templates/template.h"

namespace tovo_mg::cmd {

httpserver::Handler NewRootPage(std::string metrics_path, const logger::Logger& log,
                                std::string static_dir) {
  const std::string path = static_dir + "/root.html";
  // Shared, so copies of the handler use one page object.
  auto page = std::make_shared<const templates::PageFile>(path);
  return [metrics_path, path, page, &log](httpserver::ResponseWriter& w,
                                          const httpserver::Request&) {
    // Rendering into a string first leaves the response untouched on failure, so the 500 can still
    // be sent.
    const common::Result<std::string> rendered =
        page->Render({{"MetricsPath", metrics_path}});
    if (rendered.ok()) {
      w.Write(*rendered);
      return;
    }
    httpserver::ReplyError(w, "Internal Server Error", 500);
    log.Error().Err(rendered.error()).Msgf(logger::kPageUnreadable.text, path);
  };
}

namespace {

// Length of both the shared second and each address's window.
constexpr auto kWindow = std::chrono::seconds(1);

void LogReport(const logger::Logger& log, const RefusalLog::Report& report) {
  if (report.summary) {
    std::string busiest;
    for (const auto& each : report.summary->busiest) {
      if (!busiest.empty()) busiest += ' ';
      busiest += each.address + "=" + std::to_string(each.suppressed);
    }
    log.Error()
        .Str("suppressed", std::to_string(report.summary->suppressed))
        .Str("addresses", std::to_string(report.summary->addresses))
        .Str("busiest", busiest)
        .Msg(logger::kForbiddenLeftOutInAll.text);
  }
  for (const auto& each : report.addresses) {
    log.Error()
        .Str("remoteAddress", each.address)
        .Str("suppressed", std::to_string(each.suppressed))
        .Msg(logger::kForbiddenLeftOutOfAddress.text);
  }
}

}  // namespace

RefusalLog::RefusalLog(Clock clock)
    : clock_(clock ? std::move(clock)
                   : Clock([] { return std::chrono::steady_clock::now(); })) {}

std::string RefusalLog::CountedAs(std::string_view host) {
  // The zone names the link, not the client.
  const std::string address(host.substr(0, host.find('%')));
  // A successful parse is all that is needed here; the text itself is the key.
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return address;
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return std::string(host);
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
    return text;
  }
  // Clearing the low 64 bits gives every client of a /64 the same key: 2001:DB8:1:2::9 becomes
  // 2001:db8:1:2::/64, and printing it again also evens out the spelling.
  std::memset(&v6.s6_addr[8], 0, 8);
  char text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &v6, text, sizeof text);
  return std::string(text) + "/64";
}

void RefusalLog::SummedLocked(const std::string& address, uint64_t count) {
  // The total grows even when the address table is full and the address itself goes unrecorded, so
  // the summary's sum stays complete while memory stays bounded.
  second_suppressed_ += count;
  if (auto it = second_addresses_.find(address); it != second_addresses_.end()) {
    it->second += count;
  } else if (second_addresses_.size() < kMaxSummaryAddresses) {
    second_addresses_.emplace(address, count);
  }
}

// Must run before windows are ended, so that their count lines are charged to the new second and
// not to the one just summarized.
void RefusalLog::RollLocked(std::chrono::steady_clock::time_point now, Report* report) {
  if (now - second_start_ < kWindow) return;
  if (second_suppressed_ > 0) {
    Summary summary{second_suppressed_, second_addresses_.size(), {}};
    // The most first; ties by address, so that a summary reads the same
    // however the table is laid out.
    auto before = [](const LeftOut& a, const LeftOut& b) {
      return a.suppressed != b.suppressed ? a.suppressed > b.suppressed
                                          : a.address < b.address;
    };
    std::vector<LeftOut>& top = summary.busiest;
    // Keeps a sorted list of at most kBusiest entries instead of sorting the whole table. Counts
    // 5, 9, 2, 7 arriving in that order leave 9, 7, 5: the 2 is pushed out when 7 comes.
    for (const auto& [address, count] : second_addresses_) {
      LeftOut each{address, count};
      if (top.size() == kBusiest && !before(each, top.back())) continue;
      if (top.size() == kBusiest) top.pop_back();
      top.insert(std::upper_bound(top.begin(), top.end(), each, before), std::move(each));
    }
    report->summary = std::move(summary);
  }
  // The new second starts at this call, not at a multiple of the old start, so an idle gap of five
  // seconds is closed by one roll.
  second_start_ = now;
  // The summary is the new second's first line.
  second_lines_ = report->summary ? 1 : 0;
  second_suppressed_ = 0;
  second_addresses_.clear();
}

// Only settles the count. The caller still has to remove the window from both index_ and windows_.
void RefusalLog::EndWindowLocked(const Window& window, Report* report) {
  if (window.suppressed == 0) return;
  --windows_owing_;
  if (second_lines_ < kLinesInAll) {
    ++second_lines_;
    report->addresses.push_back({window.address, window.suppressed});
  } else {
    SummedLocked(window.address, window.suppressed);
  }
}

void RefusalLog::ExpireLocked(std::chrono::steady_clock::time_point now, Report* report) {
  // Windows are appended with the current time and never extended, so the first one still open
  // ends the search.
  while (!windows_.empty() && now - windows_.front().start >= kWindow) {
    EndWindowLocked(windows_.front(), report);
    // The key is read from the front window, so the index entry has to go before the window does.
    index_.erase(windows_.front().address);
    windows_.pop_front();
  }
}

void RefusalLog::UpdateOwedLocked() {
  owed_.store(second_suppressed_ > 0 || windows_owing_ > 0, std::memory_order_relaxed);
}

RefusalLog::Report RefusalLog::Flush() {
  // A stale false only delays the owed lines to a later call; the counts themselves are read under
  // the mutex.
  if (!owed_.load(std::memory_order_relaxed)) return {};
  std::lock_guard lock(mu_);
  return FlushLocked(clock_());
}

RefusalLog::Report RefusalLog::Flush(std::chrono::steady_clock::time_point now) {
  if (!owed_.load(std::memory_order_relaxed)) return {};
  std::lock_guard lock(mu_);
  return FlushLocked(now);
}

RefusalLog::Report RefusalLog::FlushLocked(std::chrono::steady_clock::time_point now) {
  Report report;
  RollLocked(now, &report);
  ExpireLocked(now, &report);
  UpdateOwedLocked();
  return report;
}

RefusalLog::Verdict RefusalLog::Admit(std::string_view host, int lines) {
  std::lock_guard lock(mu_);
  // Reading the clock under the mutex keeps window starts in order across threads.
  return AdmitLocked(host, lines, clock_());
}

RefusalLog::Verdict RefusalLog::Admit(std::string_view host, int lines,
                                      std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  return AdmitLocked(host, lines, now);
}

RefusalLog::Verdict RefusalLog::AdmitLocked(std::string_view host, int lines,
                                            std::chrono::steady_clock::time_point now) {
  Verdict verdict;
  // Expired windows go first, so an address returning after its second finds no old count and gets
  // a new window.
  verdict.report = FlushLocked(now);
  std::string address = CountedAs(host);
  auto found = index_.find(address);
  if (found == index_.end()) {
    if (windows_.size() >= kMaxAddresses) {
      // The oldest window ends early, so a new address always has one.
      EndWindowLocked(windows_.front(), &verdict.report);
      index_.erase(windows_.front().address);
      windows_.pop_front();
    }
    // The address is copied here because the next line moves it into the index. List iterators
    // stay valid while other windows come and go.
    windows_.push_back(Window{address, now, 0, 0});
    found = index_.emplace(std::move(address), std::prev(windows_.end())).first;
  }
  Window& window = *found->second;
  if (second_lines_ + lines > kLinesInAll) {
    // A second without room sums every refusal, those of an address past its
    // own limit too, so that the summary's busiest are the ones that keep
    // trying.
    SummedLocked(window.address, 1);
  } else if (window.lines >= kLinesPerSecond) {
    // Counts the window as owing once, at its first suppressed refusal; EndWindowLocked takes that
    // back. Of 25 refusals with room in the second, 10 are written and 15 are counted here.
    if (window.suppressed++ == 0) ++windows_owing_;
  } else {
    // The window counts refusals while the second counts lines, so ten refusals with a failed page
    // use 10 of the one and 20 of the other.
    ++window.lines;
    second_lines_ += lines;
    verdict.write = true;
  }
  UpdateOwedLocked();
  return verdict;
}

httpserver::Handler NewAccessGate(std::shared_ptr<const std::string> bad_gateway,
                                  std::shared_ptr<const AllowList> allow_list,
                                  httpserver::Handler next, const logger::Logger& log,
                                  std::string static_dir,
                                  std::shared_ptr<RefusalLog> refusals) {
  const std::string forbidden_path = static_dir + "/forbidden.html";
  // Kept parsed while the file stays the same: a flood of refusals costs one
  // stat() each for its page, and an edited page shows at once.
  auto forbidden = std::make_shared<const templates::PageFile>(forbidden_path);
  return [bad_gateway, allow_list, next, forbidden_path, forbidden, refusals, &log](
             httpserver::ResponseWriter& w, const httpserver::Request& r) {
    auto send_bad_gateway = [&](int status) {
      w.Header().Set("Content-Type", "text/html");
      w.WriteHeader(status);
      w.Write(*bad_gateway);
    };
    std::string host, port;
    if (common::Status st = httpserver::SplitHostPort(r.remote_addr, &host, &port);
        !st.ok()) {
      send_bad_gateway(502);
      log.Error()
          .Err(st)
          .Str("remoteAddress", r.remote_addr)
          .Msg(logger::kUnreadableClientAddress.text);
      return;
    }
    if (allow_list->Allows(host)) {
      // Counts left from an earlier burst are logged before the request is handed on.
      LogReport(log, refusals->Flush());
      next(w, r);
      return;
    }
    // Rendered aside first, so a page failing part-way never goes out half,
    // and so the refusal asks for its page's error line too: both lines or
    // neither.
    const common::Result<std::string> page =
        forbidden->Render({{"ForbiddenText", "your ip is: " + host}});
    const common::Status st = page.status();
    // A failed page asks for two lines. With 99 of 100 used, such a refusal writes neither, while
    // one wanting a single line still fits.
    const RefusalLog::Verdict verdict = refusals->Admit(host, st.ok() ? 1 : 2);
    LogReport(log, verdict.report);
    if (verdict.write)
      log.Error().Str("remoteAddress", r.remote_addr).Msg(logger::kForbidden.text);
    if (!st.ok()) {
      send_bad_gateway(403);
      if (verdict.write) {
        log.Error().Err(st).Msgf(logger::kPageUnreadable.text, forbidden_path);
      }
      return;
    }
    w.WriteHeader(403);
    w.Write(*page);
  };
}

}  // namespace tovo_mg::cmd
