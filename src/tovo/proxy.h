#pragma once

// The choice of proxy for a request, from the usual environment variables.
// Pure: the environment is read once into a value, so the rules are tested
// without touching the process environment.

#include <string>
#include <string_view>

namespace tovo_mg::tovo {

// The proxy variables as the process found them. Immutable after reading;
// safe to share.
struct ProxyEnvironment {
  std::string http_proxy;   // HTTP_PROXY, else http_proxy
  std::string https_proxy;  // HTTPS_PROXY, else https_proxy
  std::string no_proxy;     // NO_PROXY, else no_proxy

  static ProxyEnvironment FromProcess();
};

// The proxy URL for a request to scheme://host:port, or the empty text for a
// direct connection. http requests use http_proxy, https requests
// https_proxy; a proxy without a scheme is an http proxy. Loopback
// destinations ("localhost", 127.0.0.0/8, ::1) never use one. no_proxy is a
// comma-separated list of "*" (no proxy at all), IP addresses, CIDR ranges,
// and host names with an optional ":port", where "example.com" matches the
// name and its subdomains and ".example.com" or "*.example.com" only the
// subdomains. Host names compare without regard to case.
std::string ProxyFor(const ProxyEnvironment& env, std::string_view scheme,
                     std::string_view host, int port);

}  // namespace tovo_mg::tovo
