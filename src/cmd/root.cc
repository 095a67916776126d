#include "cmd/root.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "cmd/allow_list.h"
#include "cmd/app.h"
#include "common/file.h"
#include "logger/layout.h"
#include "logger/logger.h"
#include "logger/messages.h"
#include "metrics/registry.h"

namespace tovo_mg::cmd {

void Options::AddFlags(FlagSet& flags) {
  flags.StringVar(&listen_addr, "listen-addr",
                  "The address to listen on for HTTP requests.");
  flags.StringsVar(&allow_addrs, "allow-addr",
                   "List of IP addresses to allow access to this service.");
  flags.StringVar(&metrics_path, "metrics-path", "Path under which to expose metrics.");
  flags.StringVar(&mg_name, "tovo-mg-name", "The name of the tovo Manager.");
  flags.StringVar(&base_url, "tovo-base-url", "The base URL of the tovo service.");
  flags.StringVar(&access_key, "tovo-access-key", "The access key of the tovo service.");
  flags.StringVar(&secret_key, "tovo-secret-key", "The secret key of the tovo service.");
}

common::Status Options::Validate() const {
  if (listen_addr.empty() || allow_addrs.empty() || metrics_path.empty()) {
    return common::Error("must specify --listen-addr, --allow-addr, --metrics-path");
  }
  if (mg_name.empty() || base_url.empty() || access_key.empty() || secret_key.empty()) {
    return common::Error(
        "must specify --tovo-mg-name, --tovo-base-url, --tovo-access-key, "
        "--tovo-secret-key");
  }
  if (auto list = AllowList::Parse(allow_addrs); !list.ok()) return list.error();
  return {};
}

bool CheckErr(const common::Status& err) {
  if (err.ok()) return false;
  std::fprintf(stdout, "%s\n", err.error().text().c_str());
  std::fflush(stdout);
  return true;
}

bool CheckErr(const std::optional<StartError>& err) {
  if (!err) return false;
  if (!err->on_stderr) return CheckErr(common::Status(err->error));
  std::fprintf(stderr, "%s\n", err->error.text().c_str());
  return true;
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

std::string TerminalLine(std::string_view level_name, std::string_view message,
                         const std::vector<std::pair<std::string, std::string>>& fields) {
  const auto now = std::chrono::system_clock::now();
  std::string line =
      logger::FormatLine(now, level_name, message, fields, /*color=*/false);
  const std::string stamp = logger::FormatTimestamp(now) + " ";
  if (line.starts_with(stamp)) line.erase(0, stamp.size());
  return line;
}

std::string FatalLine(std::string_view message, const common::Error& err) {
  return TerminalLine("fatal", message, {{"error", err.text()}});
}

std::optional<StartError> Options::Run() const {
  HardenProcess();
  const logger::Logger& log = logger::Log();
  App::Built built = App::New(*this, {.log = &log,
                                      .registry = &metrics::DefaultRegistry(),
                                      .client = nullptr,
                                      .static_dir = kStaticDir,
                                      .terminal = nullptr});
  if (auto* failed = std::get_if<StartError>(&built)) return *failed;
  const common::Error end = std::get<std::unique_ptr<App>>(built)->ListenAndServe();
  // The reason goes to standard error too, where the service manager's
  // journal and status show why a start failed; the log may be out of reach.
  common::WriteAll(STDERR_FILENO, FatalLine(logger::kServerShutdown.text, end));
  // A fatal entry ends the process; this return is never reached.
  log.Fatal().Err(end).Msg(logger::kServerShutdown.text);
  return StartError{end};
}

std::unique_ptr<Command> NewCommand() {
  auto command = std::make_unique<Command>();
  auto options = std::make_shared<Options>();
  command->use = "tovo-mg-exporter [FLAGS]";
  command->short_description = "tovo manager exporter";
  command->run = [options](Command&, const std::vector<std::string>&) {
    if (CheckErr(options->Validate())) return 1;
    if (CheckErr(options->Run())) return 1;
    return 0;
  };
  options->AddFlags(command->Flags());
  return command;
}

}  // namespace tovo_mg::cmd
