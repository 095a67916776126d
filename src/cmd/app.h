#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "cmd/start_up.h"
#include "common/error.h"
#include "httpserver/http.h"
#include "logger/logger.h"

namespace tovo_mg::httpserver {
class ServeMux;
class Server;
}  // namespace tovo_mg::httpserver
namespace tovo_mg::metrics {
class Registry;
}  // namespace tovo_mg::metrics
namespace tovo_mg::tovo {
class Client;
}  // namespace tovo_mg::tovo

namespace tovo_mg::cmd {

// What the exporter is made of beside its options. Tests pass their own.
struct AppParts {
  const logger::Logger* log = nullptr;    // required; outlives the App
  metrics::Registry* registry = nullptr;  // required; outlives the App
  std::shared_ptr<tovo::Client> client;   // null: the curl-backed client
  std::string static_dir = kStaticDir;
  // Where start-up warnings go, one line each; null: standard error.
  std::function<void(std::string_view line)> terminal;
};

// The exporter's object graph, built from the options in start-up order:
// the bad-gateway page, the root page behind the access gate at "/", the
// manager client and the zone collector in the registry, the metrics
// handler behind the access gate at the metrics path, and the server that
// bounds peers off the allow list. Owned by whoever starts the exporter;
// built and served from one thread, its handlers safe from many.
class App {
 public:
  using Built = std::variant<std::unique_ptr<App>, StartError>;
  static Built New(const Options& options, AppParts parts);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The multiplexer with both routes, as the server calls it.
  void Serve(httpserver::ResponseWriter& w, const httpserver::Request& r) const;
  // Listens on the listen address and serves until that fails; returns why.
  common::Error ListenAndServe();

 private:
  App();

  std::unique_ptr<httpserver::ServeMux> mux_;
  std::unique_ptr<httpserver::Server> server_;
};

}  // namespace tovo_mg::cmd
