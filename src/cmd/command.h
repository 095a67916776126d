#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmd/flags.h"
#include "common/error.h"

namespace tovo_mg::cmd {

// A command with flags, help and usage texts: parses its arguments, prints
// help or a parse error, and otherwise calls its run action. Built and
// executed once by the main thread.
class Command {
 public:
  std::string use;                // usage line; its first word is the command's name
  std::string short_description;  // shown atop the help
  // Returns the process's exit status.
  std::function<int(Command&, const std::vector<std::string>& args)> run;

  FlagSet& Flags() { return flags_; }
  std::string Name() const { return use.substr(0, use.find(' ')); }

  // "Usage:" and the flags, as printed after a parse error.
  std::string UsageString() const;
  // The short description, an empty line and the usage.
  std::string HelpString() const;

  using ValueHook =
      std::function<void(const std::string& flag, size_t arg_index, size_t offset)>;
  // Parses `args` (without the program name) and returns the exit status: a
  // parse error is printed on standard error with the usage (1); help is
  // printed on standard output (0); otherwise the run action's status.
  // `on_value` sees where each flag value stood in `args`.
  int Execute(const std::vector<std::string>& args, const ValueHook& on_value = nullptr);

 private:
  FlagSet flags_;
  bool help_ = false;
};

}  // namespace tovo_mg::cmd
