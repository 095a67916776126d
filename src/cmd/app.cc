#include "cmd/app.h"

#include <unistd.h>

#include <chrono>

#include "cmd/allow_list.h"
#include "cmd/pages.h"
#include "collector/zone.h"
#include "common/file.h"
#include "common/quote.h"
#include "httpserver/mux.h"
#include "httpserver/server.h"
#include "logger/messages.h"
#include "metrics/handler.h"
#include "metrics/registry.h"
#include "tovo/query_control.h"
#include "tovo/tovo.h"

namespace tovo_mg::cmd {

namespace {

// Descriptors the exporter may need beyond those open when serving starts;
// the server keeps their sum back from its connections below the open-file
// limit, so that a crowd of clients never starves the scrapes themselves.
// Each of the manager client's requests in flight holds its socket, and a
// name lookup two more while it runs.
constexpr size_t kManagerDescriptors = tovo::kMaxInFlight * 3;

}  // namespace

App::App() : mux_(std::make_unique<httpserver::ServeMux>()) {}
App::~App() = default;

App::Built App::New(const Options& o, AppParts parts) {
  const logger::Logger& log = *parts.log;
  auto page = common::ReadFile(parts.static_dir + "/badgateway.html");
  if (!page.ok()) return StartError{page.error()};
  auto bad_gateway = std::make_shared<const std::string>(std::move(page).value());

  auto allowed = AllowList::Parse(o.allow_addrs);
  if (!allowed.ok()) return StartError{allowed.error()};
  auto allow_list = std::make_shared<const AllowList>(std::move(allowed).value());
  // An entry that never matches is no reason to stay down, but must not go
  // unnoticed either: the operator reads the journal, the log, or both.
  for (const std::string& entry : allow_list->unusable()) {
    const std::string line =
        TerminalLine("warn", logger::kUnusableAllowEntry.text, {{"entry", entry}});
    if (parts.terminal) {
      parts.terminal(line);
    } else {
      common::WriteAll(STDERR_FILENO, line);
    }
    log.Warn().Str("entry", entry).Msg(logger::kUnusableAllowEntry.text);
  }

  std::unique_ptr<App> app(new App());
  // One count of refusals per address, whichever route they asked for.
  auto refusals = std::make_shared<RefusalLog>();
  if (common::Status st = app->mux_->Handle(
          "/", NewAccessGate(bad_gateway, allow_list,
                             NewRootPage(o.metrics_path, log, parts.static_dir), log,
                             parts.static_dir, refusals));
      !st.ok()) {
    return StartError{st.error()};
  }

  std::shared_ptr<tovo::Client> client = parts.client;
  if (!client) {
    auto made = tovo::NewClient(o.base_url, o.access_key, o.secret_key);
    if (!made.ok()) return StartError{made.error()};
    client = std::move(made).value();
  }
  auto zones = collector::NewZoneCollector(o.mg_name, client, log);
  // The server must never listen with a collector it cannot serve.
  if (common::Status st = parts.registry->Register(zones); !st.ok()) {
    return StartError{st.error(), true};
  }

  metrics::HandlerOpts opts;
  opts.error_log = [&log](const std::string& text, const common::Error& err) {
    log.Println(text, err);
  };
  if (common::Status st = app->mux_->Handle(
          o.metrics_path, NewAccessGate(bad_gateway, allow_list,
                                        metrics::HandlerFor(*parts.registry, opts), log,
                                        parts.static_dir, refusals));
      !st.ok()) {
    return StartError{common::Error("invalid --metrics-path " +
                                    common::Quote(o.metrics_path) + ": " +
                                    st.error().text())};
  }

  // The server bounds peers the gate would refuse before they are read.
  const App* self = app.get();
  httpserver::ServerLimits limits;
  limits.reserved_descriptors = kManagerDescriptors + logger::kLogDescriptors;
  app->server_ = std::make_unique<httpserver::Server>(
      o.listen_addr,
      [self](httpserver::ResponseWriter& w, const httpserver::Request& r) {
        self->Serve(w, r);
      },
      [allow_list](std::string_view host) { return allow_list->Allows(host); }, limits);
  return app;
}

void App::Serve(httpserver::ResponseWriter& w, const httpserver::Request& r) const {
  mux_->Serve(w, r);
}

common::Error App::ListenAndServe() { return server_->ListenAndServe(); }

}  // namespace tovo_mg::cmd
