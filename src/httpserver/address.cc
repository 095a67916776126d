/*
 * Splits host:port at the last colon, with brackets around a host that contains colons itself, and
 * returns an error naming the address when the form is wrong.
 */
#include <fmt/format.h>

#include "httpserver/http.h"

namespace tovo_mg::httpserver {

// Either part may come out empty: ":9100" gives an empty host. *host can already be overwritten
// when an error is returned, so use the outputs only on success.
common::Status SplitHostPort(std::string_view hostport, std::string* host,
                             std::string* port) {
  auto missing = [&](const char* why) {
    return common::Error(fmt::format("address {}: {}", hostport, why));
  };
  const auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return missing("missing port in address");
  if (!hostport.empty() && hostport[0] == '[') {
    const auto end = hostport.find(']');
    if (end == std::string_view::npos) return missing("missing ']' in address");
    // The port's colon must directly follow the bracket: in "[::1]:80" they are at 4 and 5, while
    // "[::1]" ends at its bracket and so has no port.
    if (end + 1 != colon) {
      return missing(end + 1 == hostport.size() ? "missing port in address"
                                                : "unexpected ']' in address");
    }
    *host = std::string(hostport.substr(1, end - 1));
  } else {
    *host = std::string(hostport.substr(0, colon));
    // An unbracketed "::1" is split at its second colon, which leaves ":" as the host and is
    // refused here.
    if (host->find(':') != std::string::npos) {
      return missing("too many colons in address");
    }
    if (host->find('[') != std::string::npos || host->find(']') != std::string::npos) {
      return missing("unexpected '[' in address");
    }
  }
  *port = std::string(hostport.substr(colon + 1));
  return {};
}

}  // namespace tovo_mg::httpserver
