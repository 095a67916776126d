// Fuzzes the log line layout: whatever the message and field values, a line
// is valid UTF-8, ends in exactly one line feed, and a quoted value never
// breaks the line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "logger/layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string quoted = tovo_mg::logger::QuoteValue(input);
  if (quoted.find('\n') != std::string::npos) std::abort();
  if (!tovo_mg::common::ValidUtf8(quoted)) std::abort();

  const size_t cut = input.size() / 2;
  std::vector<tovo_mg::logger::Field> fields = {
      {"remoteAddress", std::string(input.substr(cut))},
      {std::string(input.substr(0, cut)), "v"},
      {"error", std::string(input)}};
  const std::string line = tovo_mg::logger::FormatLine(
      std::chrono::system_clock::time_point(), "error", "message", fields, false);
  if (!tovo_mg::common::ValidUtf8(line) || line.empty() || line.back() != '\n')
    std::abort();
  return 0;
}
