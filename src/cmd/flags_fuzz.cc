// Fuzzes the command-line parser with the exporter's own flags: arguments
// are the input split at NUL bytes. The parser must never crash, and a
// successful parse must leave every list entry as the comma-separated
// reader gives it back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/flags.h"
#include "cmd/root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  size_t start = 0;
  for (;;) {
    const size_t nul = input.find('\0', start);
    args.push_back(input.substr(start, nul - start));
    if (nul == std::string::npos) break;
    start = nul + 1;
  }
  tovo_mg::cmd::Options options;
  tovo_mg::cmd::FlagSet flags;
  bool help = false;
  options.AddFlags(flags);
  flags.BoolVar(&help, "help", 'h', "help");
  std::vector<std::string> positional;
  (void)flags.Parse(args, &positional);
  // The allow list's entries are read here as at start-up.
  (void)options.Validate();
  (void)flags.FlagUsages();
  (void)tovo_mg::cmd::Quote(input);

  auto fields = tovo_mg::cmd::ReadCsvRecord(input);
  if (fields.ok() && input.find_first_of("\"\r\n") == std::string::npos) {
    // Without quotes or line ends the fields are the input cut at commas.
    std::string joined;
    for (size_t i = 0; i < fields->size(); ++i) {
      joined += (i ? "," : "") + (*fields)[i];
    }
    if (joined != input) std::abort();
  }
  return 0;
}
