#include "cmd/pages.h"

#include "httpserver/buffered_response.h"
#include "logger/logger.h"
#include "templates/template.h"

namespace cmd {

httpserver::Handler NewRootPage(std::string metrics_path, std::string static_dir) {
  const std::string path = static_dir + "/root.html";
  return [metrics_path, path](httpserver::ResponseWriter& w,
                              const httpserver::Request&) {
    auto err = templates::ParseFile(w, path, {{"MetricsPath", metrics_path}});
    if (!err) return;
    httpserver::Error(w, "Internal Server Error", 500);
    logger::Log().Error().Err(*err).Msgf("Error parsing template \"%s\"", path);
  };
}

httpserver::Handler NewAccessGate(std::shared_ptr<const std::string> bad_gateway,
                                  std::vector<std::string> allow_list,
                                  httpserver::Handler next, std::string static_dir) {
  const std::string forbidden_path = static_dir + "/forbidden.html";
  return [bad_gateway, allow_list, next, forbidden_path](
             httpserver::ResponseWriter& w, const httpserver::Request& r) {
    auto send_bad_gateway = [&](int status) {
      w.Header().Set("Content-Type", "text/html");
      w.WriteHeader(status);
      w.Write(*bad_gateway);
    };
    std::string host, port;
    if (auto err = httpserver::SplitHostPort(r.remote_addr, &host, &port)) {
      send_bad_gateway(502);
      logger::Log()
          .Error()
          .Err(*err)
          .Str("remoteAddress", r.remote_addr)
          .Msg("Error Split Remote Address");
      return;
    }
    for (const auto& allowed : allow_list) {
      if (allowed == host) {
        next(w, r);
        return;
      }
    }
    logger::Log().Error().Str("remoteAddress", r.remote_addr).Msg("Forbidden");
    // Rendered aside first, so a page failing part-way never goes out half.
    httpserver::BufferedResponse page;
    auto err = templates::ParseFile(page, forbidden_path,
                                    {{"ForbiddenText", "your ip is: " + host}});
    if (err) {
      send_bad_gateway(403);
      logger::Log().Error().Err(*err).Msgf("Error parsing template \"%s\"",
                                           forbidden_path);
      return;
    }
    w.WriteHeader(403);
    w.Write(page.body());
  };
}

}  // namespace cmd
