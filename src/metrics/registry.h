#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "metrics/metric.h"

namespace tovo_mg::metrics {

// The largest exposition one gathering may hold, counted as the text format
// writes it: past it the gathering fails and its scrapes get 502. Real
// clouds stay far below it (docs/performance-manager.md).
inline constexpr size_t kMaxExpositionBytes = size_t{64} << 20;
// Of one gathering's repeated errors, how many are kept whole; the rest are
// only counted.
inline constexpr size_t kErrorsKeptWhole = 10;

struct Gathered {
  std::vector<MetricFamily> families;  // sorted by name, none empty
  common::Status error;                // what went wrong, if anything
  size_t text_bytes = 0;               // the families in the text format
};

// A set of collectors gathered together. Register at start-up; Gather from
// any number of threads at once (collectors run concurrently and must be
// safe for that). Owned by whoever made it; the default one lives for the
// whole process.
class Registry {
 public:
  // Asks the collector for its descriptors and refuses it when one is
  // invalid or already registered.
  common::Status Register(std::shared_ptr<Collector> collector);

  // Collects every collector's samples, drops repeated series (reporting
  // the first kErrorsKeptWhole whole and counting the rest), sorts families
  // by name and samples by label values. An exposition that grows past
  // kMaxExpositionBytes is dropped: `context.failure` and the
  // error say so, and no families are returned.
  Gathered Gather(CollectContext& context);

  // Tells every collector that a scrape waiting for `context` passed its
  // time limit (see Collector::ReportAbandoned).
  void ReportAbandoned(const CollectContext& context, std::chrono::milliseconds elapsed);

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;  // guarded by mu_
  std::vector<std::string> desc_ids_;                   // guarded by mu_
};

// The process-wide registry. It holds no built-in collectors.
Registry& DefaultRegistry();

// The sample in the one-line protobuf text form used in error texts:
// label:{name:"A" value:"b"} gauge:{value:1}
std::string MetricShortText(const Metric& m);

// Several errors as one: "%d error(s) occurred:" and "\n* %s" per error;
// `left_out` more are counted in the total and named in a last line.
common::Status JoinErrors(const std::vector<common::Error>& errors, size_t left_out = 0);

}  // namespace tovo_mg::metrics
