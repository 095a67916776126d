#pragma once

// What start-up shares between the command (root.h) and the application it
// builds (app.h): the options, a start-up failure, where the page files
// live, and the one-line form of a log entry for standard error.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/flags.h"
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
};

// A log entry as one line for standard error: the log's line without its
// time stamp, which the service manager's journal adds itself.
std::string TerminalLine(std::string_view level_name, std::string_view message,
                         const std::vector<std::pair<std::string, std::string>>& fields);
// The fatal log entry that ends serving, as TerminalLine lays it out.
std::string FatalLine(std::string_view message, const common::Error& err);

}  // namespace tovo_mg::cmd
