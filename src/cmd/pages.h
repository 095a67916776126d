#pragma once

#include <memory>
#include <string>
#include <vector>

#include "httpserver/http.h"

namespace cmd {

// The root page: renders "<static_dir>/root.html" with the metrics path;
// answers 500 and logs when the page cannot be rendered. Immutable; safe from
// many threads.
httpserver::Handler NewRootPage(std::string metrics_path,
                                std::string static_dir = "../static");

// The access gate: admits clients whose IP address equals an allow list entry
// byte for byte and hands their requests on untouched; refuses every other
// client with 403 and the forbidden page, and logs the refusal. Immutable;
// safe from many threads.
httpserver::Handler NewAccessGate(std::shared_ptr<const std::string> bad_gateway,
                                  std::vector<std::string> allow_list,
                                  httpserver::Handler next,
                                  std::string static_dir = "../static");

}  // namespace cmd
