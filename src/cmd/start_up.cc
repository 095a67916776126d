/*
 * Binds the command-line flags to Options, checks the parsed result, and lays out log entries as
 * single lines without their time stamp. AddFlags runs before parsing and Validate after it;
 * FatalLine builds on TerminalLine, which reuses the logger's own layout.
 */
#include "cmd/start_up.h"

#include <chrono>

#include "cmd/allow_list.h"
#include "logger/layout.h"

namespace tovo_mg::cmd {

void Options::AddFlags(FlagSet& flags) {
  // The flags are given pointers into this object, so it must outlive the parsing; NewCommand
  // shares it with the run callback.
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
  // Parsed only to check the entries; the resulting list is dropped.
  if (auto list = AllowList::Parse(allow_addrs); !list.ok()) return list.error();
  return {};
}

std::string TerminalLine(std::string_view level_name, std::string_view message,
                         const std::vector<std::pair<std::string, std::string>>& fields) {
  // One instant serves both calls below: with two clock readings the stamps could differ, and the
  // prefix would then stay on the line.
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

}  // namespace tovo_mg::cmd
