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
    auto err = templates::ParseFile(w, path, {{"MetricsPath", metrics_path}});
    if (!err) return;
    httpserver::Error(w, "Internal Server Error", 500);
    log.Error().Err(*err).Msgf("Error parsing template \"%s\"", path);
  };
}

bool IsAllowed(const std::vector<std::string>& allow_list, std::string_view host) {
  for (const auto& allowed : allow_list) {
    if (allowed == host) return true;
  }
  return false;
}

std::optional<uint64_t> RefusalLog::Admit(const std::string& host,
                                          std::chrono::steady_clock::time_point now) {
  constexpr auto kWindow = std::chrono::seconds(1);
  std::lock_guard lock(mu_);
  auto it = hosts_.find(host);
  if (it == hosts_.end()) {
    if (hosts_.size() >= kMaxAddresses) {
      // Only windows that are over and owe no count may go.
      std::erase_if(hosts_, [&](const auto& e) {
        return now - e.second.start >= kWindow && e.second.suppressed == 0;
      });
      if (hosts_.size() >= kMaxAddresses) return 0;
    }
    it = hosts_.emplace(host, Window{now, 0, 0}).first;
  }
  Window& w = it->second;
  if (now - w.start >= kWindow) {
    w.start = now;
    w.lines = 0;
  }
  if (w.lines >= kLinesPerSecond) {
    ++w.suppressed;
    return std::nullopt;
  }
  ++w.lines;
  return std::exchange(w.suppressed, 0);
}

httpserver::Handler NewAccessGate(std::shared_ptr<const std::string> bad_gateway,
                                  std::vector<std::string> allow_list,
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
    if (auto err = httpserver::SplitHostPort(r.remote_addr, &host, &port)) {
      send_bad_gateway(502);
      log.Error()
          .Err(*err)
          .Str("remoteAddress", r.remote_addr)
          .Msg("Error Split Remote Address");
      return;
    }
    if (IsAllowed(allow_list, host)) {
      next(w, r);
      return;
    }
    if (auto left_out = refusals->Admit(host)) {
      auto entry = log.Error().Str("remoteAddress", r.remote_addr);
      if (*left_out > 0) entry.Str("suppressed", std::to_string(*left_out));
      entry.Msg("Forbidden");
    }
    // Rendered aside first, so a page failing part-way never goes out half.
    httpserver::BufferedResponse page;
    auto err = templates::ParseFile(page, forbidden_path,
                                    {{"ForbiddenText", "your ip is: " + host}});
    if (err) {
      send_bad_gateway(403);
      log.Error().Err(*err).Msgf("Error parsing template \"%s\"", forbidden_path);
      return;
    }
    w.WriteHeader(403);
    w.Write(page.body());
  };
}

}  // namespace cmd
