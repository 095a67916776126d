#pragma once

#include <string>
#include <string_view>

namespace tovo_mg::httpserver {

// The MIME type of a body that came without one, by the WHATWG MIME Sniffing
// rules for unknown types (scriptable types allowed), over its first 512 bytes.
// Never fails: "application/octet-stream" when nothing else fits.
std::string DetectContentType(std::string_view data);

}  // namespace tovo_mg::httpserver
