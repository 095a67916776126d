#pragma once

#include <string>
#include <string_view>

namespace common {

// A text in double quotes with backslash escapes for quotes, backslashes,
// control characters, invisible separators and bytes that are not UTF-8;
// printable non-ASCII characters stay as they are. Error texts and help
// defaults show values this way.
std::string Quote(std::string_view s);

}  // namespace common
