/*
 * Runs one command: registers a help flag, parses, and then prints an error, prints the help or
 * calls the run action, in that order of precedence.
 */
#include "cmd/command.h"

#include <cstdio>

namespace tovo_mg::cmd {

std::string Command::UsageString() const {
  std::string line = use;
  // The placeholder is added whenever the line lacks the lower-case text.
  if (line.find("[flags]") == std::string::npos) line += " [flags]";
  return "Usage:\n  " + line + "\n\nFlags:\n" + flags_.FlagUsages();
}

std::string Command::HelpString() const {
  return short_description + "\n\n" + UsageString();
}

int Command::Execute(const std::vector<std::string>& args, const ValueHook& on_value) {
  // A help flag the caller registered is kept; help_ then stays false and the caller must act on
  // its own flag.
  if (!flags_.Has("help")) {
    flags_.BoolVar(&help_, "help", 'h', "help for " + Name());
  }
  std::vector<std::string> positional;
  if (common::Status st = flags_.Parse(args, &positional, on_value); !st.ok()) {
    std::fprintf(stderr, "Error: %s\n%s\n", st.error().text().c_str(),
                 UsageString().c_str());
    return 1;
  }
  if (help_) {
    std::fputs(HelpString().c_str(), stdout);
    return 0;
  }
  return run ? run(*this, positional) : 0;
}

}  // namespace tovo_mg::cmd
