#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/quote.h"

namespace tovo_mg::cmd {

using common::Quote;

// Reads the first record of `line` as comma-separated values: fields split at
// ",", a field may be enclosed in double quotes (which may then hold commas,
// and "" for a quote), blanks belong to the field. An empty text gives no
// fields.
common::Result<std::vector<std::string>> ReadCsvRecord(std::string_view line);

// A set of POSIX-style long flags (--name value, --name=value), with an
// optional one-letter form for boolean flags. Filled at start-up and parsed
// once, by one thread.
class FlagSet {
 public:
  void StringVar(std::string* target, std::string name, std::string usage);
  // A list flag: each value is read as comma-separated values; the first use
  // on the command line replaces the default, later ones append.
  void StringsVar(std::vector<std::string>* target, std::string name, std::string usage);
  void BoolVar(bool* target, std::string name, char shorthand, std::string usage);

  bool Has(std::string_view name) const;

  // Parses `args` (without the program name). Positional arguments, and all
  // after a lone "--", go to `positional`. For each flag value taken, its
  // place is reported through `on_value(flag name, arg index, offset)` so a
  // caller can find it again in the original argument memory.
  common::Status Parse(
      const std::vector<std::string>& args, std::vector<std::string>* positional,
      const std::function<void(const std::string&, size_t, size_t)>& on_value = nullptr);

  // One line per flag, sorted by name, help texts aligned in one column.
  std::string FlagUsages() const;

 private:
  struct Flag {
    std::string name;
    char shorthand = 0;
    std::string usage;
    std::string kind;      // "string", "strings" or "" for a boolean
    std::string def_text;  // the default as shown in the help
    std::function<common::Status(std::string_view)> set;
    bool is_bool = false;
    bool changed = false;
  };
  Flag* Find(std::string_view name);
  Flag* FindShort(char c);
  common::Status Set(Flag& f, std::string_view value);

  std::vector<Flag> flags_;
};

}  // namespace tovo_mg::cmd
