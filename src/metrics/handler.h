#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "httpserver/http.h"
#include "metrics/registry.h"

namespace tovo_mg::httpserver {
class WorkerPool;
}

namespace tovo_mg::metrics {

// A scrape's limit unless the scraper asks for more (ScrapeLimit).
inline constexpr std::chrono::milliseconds kDefaultScrapeLimit = std::chrono::seconds(10);

struct HandlerOpts {
  // Receives every gathering and encoding error with its context text.
  std::function<void(const std::string& context, const common::Error& error)> error_log;
  // Past this limit the client gets 503 while the scrape runs on.
  std::chrono::milliseconds timeout = kDefaultScrapeLimit;
  // Where gatherings run; null: httpserver::WorkerPool::Shared().
  httpserver::WorkerPool* pool = nullptr;
};

// The longest limit a scraper may ask for with its own time-out header.
inline constexpr std::chrono::milliseconds kMaxScrapeLimit = std::chrono::seconds(120);
// What is kept back from a scraper's own time-out, so that the exporter's
// answer (a 503 at worst) reaches the scraper before it gives up.
inline constexpr std::chrono::milliseconds kScrapeLimitMargin{500};

// The exposition handler over `registry`. A scrape joins the gathering in
// progress, if one runs and is not cancelled, or starts one on a worker of
// the pool (503 at once when the pool has none to spare); every scrape of a
// gathering gets its result, in the format and compression it negotiated
// ("Accept", "Accept-Encoding"), in one piece. Each format and compression
// is encoded once however many scrapes asked for it. Past
// kMaxExpositionBytes of text a gathering fails (502). A gathering whose upstream
// failed is answered 502. A scrape that passes its limit (ScrapeLimit) gets
// 503 at once from a timer, and the collectors report it; the gathering is
// cancelled once no scrape waits for it. A scrape whose client hangs up
// leaves at once, unreported. A waiting scrape holds no thread.
// The registry must outlive the handler; the handler is safe from many
// threads.
httpserver::Handler HandlerFor(Registry& registry, HandlerOpts opts);

// A scrape's limit: `fallback`, or the scraper's own time-out
// ("X-Prometheus-Scrape-Timeout-Seconds", in seconds) less kScrapeLimitMargin
// when that is longer, up to kMaxScrapeLimit.
std::chrono::milliseconds ScrapeLimit(std::string_view scraper_timeout,
                                      std::chrono::milliseconds fallback);

// A duration as "10s", "1.5s" or "250ms".
std::string FormatDuration(std::chrono::milliseconds d);

}  // namespace tovo_mg::metrics
