#include "cmd/root.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "cmd/app.h"
#include "common/file.h"
#include "logger/logger.h"
#include "logger/messages.h"
#include "metrics/registry.h"

namespace tovo_mg::cmd {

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

std::optional<StartError> Run(const Options& options) {
  HardenProcess();
  const logger::Logger& log = logger::Log();
  App::Built built = App::New(options, {.log = &log,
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
    if (CheckErr(Run(*options))) return 1;
    return 0;
  };
  options->AddFlags(command->Flags());
  return command;
}

}  // namespace tovo_mg::cmd
