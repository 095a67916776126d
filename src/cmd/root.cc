#include "cmd/root.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "cmd/pages.h"
#include "collector/zone.h"
#include "common/file.h"
#include "httpserver/mux.h"
#include "httpserver/server.h"
#include "logger/logger.h"
#include "metrics/handler.h"
#include "metrics/registry.h"
#include "tovo/tovo.h"

namespace cmd {

void Options::AddFlags(FlagSet& flags) {
  flags.StringVar(&listenAddr, "listen-addr",
                  "The address to listen on for HTTP requests.");
  flags.StringsVar(&allowAddrs, "allow-addr",
                   "List of IP addresses to allow access to this service.");
  flags.StringVar(&metricsPath, "metrics-path", "Path under which to expose metrics.");
  flags.StringVar(&mgName, "tovo-mg-name", "The name of the tovo Manager.");
  flags.StringVar(&baseUrl, "tovo-base-url", "The base URL of the tovo service.");
  flags.StringVar(&accessKey, "tovo-access-key", "The access key of the tovo service.");
  flags.StringVar(&secretKey, "tovo-secret-key", "The secret key of the tovo service.");
}

common::Status Options::Validate() const {
  if (listenAddr.empty() || allowAddrs.empty() || metricsPath.empty()) {
    return common::Error("must specify --listen-addr, --allow-addr, --metrics-path");
  }
  if (mgName.empty() || baseUrl.empty() || accessKey.empty() || secretKey.empty()) {
    return common::Error(
        "must specify --tovo-mg-name, --tovo-base-url, --tovo-access-key, "
        "--tovo-secret-key");
  }
  return {};
}

void checkErr(const common::Status& err) {
  if (!err) return;
  std::fprintf(stdout, "%s\n", err->text().c_str());
  std::fflush(stdout);
  std::exit(1);
}

namespace {

// Start-up hardening that needs no setting.
void HardenProcess() {
  // The secret key is in memory from here on: no core dump may hold it, and
  // no other process of the same user may read this one's memory.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Every connection takes a descriptor; the usual soft limit of 1,024 would
  // cap idle keep-alive clients far below what the hard limit allows.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

}  // namespace

common::Status Options::Run() const {
  HardenProcess();
  auto page = common::ReadFile(std::string(kStaticDir) + "/badgateway.html");
  if (!page.ok()) return page.error();
  auto bad_gateway = std::make_shared<const std::string>(std::move(page).value());

  // Filled here, then only read by the server's threads.
  static httpserver::ServeMux mux;
  // One count of refusals per address, whichever route they asked for.
  auto refusals = std::make_shared<RefusalLog>();
  if (auto err =
          mux.Handle("/", NewAccessGate(bad_gateway, allowAddrs, NewRootPage(metricsPath),
                                        kStaticDir, refusals))) {
    return err;
  }

  std::shared_ptr<tovo::Client> client = tovo::NewClient(baseUrl, accessKey, secretKey);
  auto zones = collector::NewZoneCollector(mgName, client);
  metrics::Registry& registry = metrics::DefaultRegistry();
  if (auto err = registry.Register(zones)) {
    // The server must never listen with a collector it cannot serve.
    std::fprintf(stderr, "%s\n", err->text().c_str());
    std::exit(1);
  }

  metrics::HandlerOpts opts;
  opts.error_log = [](const std::string& text, const common::Error& err) {
    logger::Log().Println(text, err);
  };
  opts.timeout = std::chrono::seconds(10);
  if (auto err =
          mux.Handle(metricsPath, NewAccessGate(bad_gateway, allowAddrs,
                                                metrics::HandlerFor(registry, opts),
                                                kStaticDir, refusals))) {
    return common::Error("invalid --metrics-path " + Quote(metricsPath) + ": " +
                         err->text());
  }

  // The server bounds peers the gate would refuse before they are read.
  httpserver::Server server(
      listenAddr,
      [](httpserver::ResponseWriter& w, const httpserver::Request& r) {
        mux.Serve(w, r);
      },
      [allow = allowAddrs](std::string_view host) { return IsAllowed(allow, host); });
  const common::Error end = server.ListenAndServe();
  logger::Log().Fatal().Err(end).Msg("unexpected server shutdown");
  std::exit(1);  // not reached: a fatal entry ends the process
}

std::unique_ptr<Command> NewCommand() {
  auto command = std::make_unique<Command>();
  auto options = std::make_shared<Options>();
  command->Use = "tovo-mg-exporter [FLAGS]";
  command->Short = "tovo manager exporter";
  command->Run = [options](Command&, const std::vector<std::string>&) {
    checkErr(options->Validate());
    checkErr(options->Run());
  };
  options->AddFlags(command->Flags());
  return command;
}

}  // namespace cmd
