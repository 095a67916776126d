#pragma once

#include <chrono>
#include <string>

namespace tovo_mg::tovo {

// How the client talks to the manager. The defaults are the production
// settings; tests shorten the time limits.
struct ClientSettings {
  // The whole request: connecting, sending, redirects and reading the body.
  std::chrono::milliseconds request_timeout{60'000};
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds tcp_keepalive{30'000};
  // From the TCP connection standing to the end of the TLS handshake.
  std::chrono::milliseconds tls_handshake_timeout{10'000};
  // Only requests with a body wait for "100 Continue"; none are sent.
  std::chrono::milliseconds expect_continue_timeout{1'000};
  int max_idle_connections = 100;
  int max_idle_connections_per_host = 2;
  std::chrono::seconds idle_connection_timeout{90};
  // Requests in all for one command: the first and the redirects after it.
  int max_requests = 10;
  // PEM file of the authorities to trust instead of the system's; empty: the
  // system's. Tests use it to trust a manager with a self-signed certificate.
  std::string ca_file;
};

}  // namespace tovo_mg::tovo
