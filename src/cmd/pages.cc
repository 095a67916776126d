#include "cmd/pages.h"

#include <utility>

#include "httpserver/buffered_response.h"
#include "logger/logger.h"
#include "templates/template.h"

namespace cmd {

httpserver::Handler NewRootPage(std::string metrics_path, const logger::Logger& log,
                                std::string static_dir) {
  const std::string path = static_dir + "/root.html";
  return [metrics_path, path, &log](httpserver::ResponseWriter& w,
                                    const httpserver::Request&) {
    const common::Status st =
        templates::ParseFile(w, path, {{"MetricsPath", metrics_path}});
    if (st.ok()) return;
    httpserver::ReplyError(w, "Internal Server Error", 500);
    log.Error().Err(st).Msgf("Error parsing template \"%s\"", path);
  };
}

namespace {
constexpr auto kWindow = std::chrono::seconds(1);
}  // namespace

RefusalLog::RefusalLog(Clock clock)
    : clock_(clock ? std::move(clock)
                   : Clock([] { return std::chrono::steady_clock::now(); })) {}

std::optional<RefusalLog::Summary> RefusalLog::RollLocked(
    std::chrono::steady_clock::time_point now) {
  if (now - all_.start < kWindow) return std::nullopt;
  std::optional<Summary> owed;
  if (all_.suppressed > 0) owed = Summary{all_.suppressed, all_.hosts.size()};
  all_.start = now;
  all_.lines = 0;
  all_.suppressed = 0;
  all_.hosts.clear();
  owed_.store(false, std::memory_order_relaxed);
  return owed;
}

std::optional<RefusalLog::Summary> RefusalLog::Flush() {
  if (!owed_.load(std::memory_order_relaxed)) return std::nullopt;
  return Flush(clock_());
}

std::optional<RefusalLog::Summary> RefusalLog::Flush(
    std::chrono::steady_clock::time_point now) {
  if (!owed_.load(std::memory_order_relaxed)) return std::nullopt;
  std::lock_guard lock(mu_);
  return RollLocked(now);
}

RefusalLog::Verdict RefusalLog::Admit(const std::string& host,
                                      std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  Verdict verdict;
  verdict.summary = RollLocked(now);
  auto it = hosts_.find(host);
  if (it == hosts_.end()) {
    if (hosts_.size() >= kMaxAddresses) {
      // Only windows that are over and owe no count may go.
      std::erase_if(hosts_, [&](const auto& e) {
        return now - e.second.start >= kWindow && e.second.suppressed == 0;
      });
    }
    if (hosts_.size() < kMaxAddresses) it = hosts_.emplace(host, Window{now, 0, 0}).first;
  }
  Window* w = it == hosts_.end() ? nullptr : &it->second;
  if (w != nullptr) {
    if (now - w->start >= kWindow) {
      w->start = now;
      w->lines = 0;
    }
    if (w->lines >= kLinesPerSecond) {
      ++w->suppressed;
      return verdict;
    }
  }
  if (all_.lines >= kLinesInAll) {
    // Left out by the limit in all; the address's own count is untouched.
    ++all_.suppressed;
    if (all_.hosts.size() < kMaxSummaryAddresses) all_.hosts.insert(host);
    owed_.store(true, std::memory_order_relaxed);
    return verdict;
  }
  ++all_.lines;
  if (w == nullptr) {
    verdict.line = 0;
    return verdict;
  }
  ++w->lines;
  verdict.line = std::exchange(w->suppressed, 0);
  return verdict;
}

namespace {

void LogSummary(const logger::Logger& log, const RefusalLog::Summary& summary) {
  log.Error()
      .Str("suppressed", std::to_string(summary.suppressed))
      .Str("addresses", std::to_string(summary.addresses))
      .Msg("Forbidden lines left out");
}

}  // namespace

httpserver::Handler NewAccessGate(std::shared_ptr<const std::string> bad_gateway,
                                  std::shared_ptr<const AllowList> allow_list,
                                  httpserver::Handler next, const logger::Logger& log,
                                  std::string static_dir,
                                  std::shared_ptr<RefusalLog> refusals) {
  const std::string forbidden_path = static_dir + "/forbidden.html";
  return [bad_gateway, allow_list, next, forbidden_path, refusals, &log](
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
          .Msg("Error Split Remote Address");
      return;
    }
    if (allow_list->Allows(host)) {
      if (auto summary = refusals->Flush()) LogSummary(log, *summary);
      next(w, r);
      return;
    }
    const RefusalLog::Verdict verdict = refusals->Admit(host);
    if (verdict.summary) LogSummary(log, *verdict.summary);
    if (verdict.line) {
      auto entry = log.Error().Str("remoteAddress", r.remote_addr);
      if (*verdict.line > 0) entry.Str("suppressed", std::to_string(*verdict.line));
      entry.Msg("Forbidden");
    }
    // Rendered aside first, so a page failing part-way never goes out half.
    httpserver::BufferedResponse page;
    const common::Status st = templates::ParseFile(
        page, forbidden_path, {{"ForbiddenText", "your ip is: " + host}});
    if (!st.ok()) {
      send_bad_gateway(403);
      log.Error().Err(st).Msgf("Error parsing template \"%s\"", forbidden_path);
      return;
    }
    w.WriteHeader(403);
    w.Write(page.body());
  };
}

}  // namespace cmd
