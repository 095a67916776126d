#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/error.h"
#include "httpserver/http.h"
#include "metrics/registry.h"

namespace metrics {

struct HandlerOpts {
  // Receives every gathering and encoding error with its context text.
  std::function<void(const std::string& context, const common::Error& error)>
      error_log;
  // Past this limit the client gets 503 while the scrape runs on.
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
};

// The exposition handler over `registry`: each request gathers afresh on a
// worker of its own, negotiates the format from "Accept", compresses with
// gzip when "Accept-Encoding" asks for it, and answers in one piece. A
// gathering whose upstream failed is answered 502. The registry must outlive
// the handler.
httpserver::Handler HandlerFor(Registry& registry, HandlerOpts opts);

// A duration as "10s", "1.5s" or "250ms".
std::string FormatDuration(std::chrono::milliseconds d);

}  // namespace metrics
