#pragma once

#include <memory>
#include <optional>

#include "cmd/command.h"
#include "cmd/start_up.h"
#include "common/error.h"

namespace tovo_mg::cmd {

// Starts the exporter with `options` and serves; returns only when start-up
// fails before anything is served. The end of serving is a fatal log entry,
// which ends the process.
std::optional<StartError> Run(const Options& options);

// The root command with its Options, defaults and flags.
std::unique_ptr<Command> NewCommand();

// Prints a present error's text and a newline on standard output (standard
// error for a start-up failure that says so) and tells the caller to end the
// process with status 1.
bool CheckErr(const common::Status& err);
bool CheckErr(const std::optional<StartError>& err);

}  // namespace tovo_mg::cmd
