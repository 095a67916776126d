#pragma once

// The byte sink under the application logger, apart from the logger itself
// so that sinks (the log file writer, a test's memory) depend on this alone.

#include <cstddef>
#include <string_view>

#include "common/error.h"

namespace tovo_mg::logger {

// The byte sink under the logger; each entry arrives in exactly one Write.
// Implementations must be safe to call from several threads.
class Output {
 public:
  struct WriteResult {
    size_t written = 0;
    common::Status error;
  };
  virtual ~Output() = default;
  virtual WriteResult Write(std::string_view bytes) = 0;
  // Outputs that hold a file close it; the default has nothing to close.
  virtual common::Status Close() { return {}; }
};

}  // namespace tovo_mg::logger
