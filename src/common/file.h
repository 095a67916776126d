#pragma once

#include <string>

#include "common/error.h"

namespace common {

// The whole content of a file. Errors read "open <path>: <system reason>" or
// "read <path>: <system reason>".
Result<std::string> ReadFile(const std::string& path);

// The system's text for an errno value.
std::string ErrnoText(int err);

}  // namespace common
