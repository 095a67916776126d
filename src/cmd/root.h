#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/command.h"
#include "common/error.h"

namespace tovo_mg::cmd {

// Where the page files live, relative to the working directory.
inline constexpr const char* kStaticDir = "../static";

// A start-up failure and where it is reported: most go to standard output;
// a collector the registry refuses goes to standard error.
struct StartError {
  common::Error error;
  bool on_stderr = false;
};

// The command-line settings. Filled once by the parser, then only read.
struct Options {
  std::string listen_addr = ":9100";
  std::vector<std::string> allow_addrs = {"127.0.0.1"};
  std::string metrics_path = "/metrics";
  std::string mg_name;
  std::string base_url = "http://127.0.0.1:8080/client/api";
  std::string access_key;
  std::string secret_key;

  void AddFlags(FlagSet& flags);
  common::Status Validate() const;
  // Starts the exporter and serves; returns only when start-up fails before
  // anything is served. The end of serving is a fatal log entry, which ends
  // the process.
  std::optional<StartError> Run() const;
};

// A log entry as one line for standard error: the log's line without its
// time stamp, which the service manager's journal adds itself.
std::string TerminalLine(std::string_view level_name, std::string_view message,
                         const std::vector<std::pair<std::string, std::string>>& fields);
// The fatal log entry that ends serving, as TerminalLine lays it out.
std::string FatalLine(std::string_view message, const common::Error& err);

// The root command with its Options, defaults and flags.
std::unique_ptr<Command> NewCommand();

// Prints a present error's text and a newline on standard output (standard
// error for a start-up failure that says so) and tells the caller to end the
// process with status 1.
bool CheckErr(const common::Status& err);
bool CheckErr(const std::optional<StartError>& err);

}  // namespace tovo_mg::cmd
