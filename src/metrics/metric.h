#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tovo_mg::metrics {

struct LabelPair {
  std::string name;
  std::string value;
  bool operator==(const LabelPair&) const = default;
};

// Describes one metric family: its fully-qualified name, help, the names of
// its variable labels in order and its constant labels. A descriptor that is
// not valid keeps its fault in err() and is refused at registration.
// Immutable after construction; safe to share between threads.
class Desc {
 public:
  Desc(std::string fq_name, std::string help, std::vector<std::string> variable_labels,
       std::vector<LabelPair> const_labels);

  const std::string& fq_name() const { return fq_name_; }
  const std::string& help() const { return help_; }
  const std::vector<std::string>& variable_labels() const { return variable_labels_; }
  // Sorted by name.
  const std::vector<LabelPair>& const_labels() const { return const_labels_; }
  const common::Status& err() const { return err_; }

  // "Desc{fqName: ..., help: ..., constLabels: {...}, variableLabels: {...}}"
  std::string String() const;

 private:
  common::Status Check() const;

  std::string fq_name_;
  std::string help_;
  std::vector<std::string> variable_labels_;
  std::vector<LabelPair> const_labels_;
  common::Status err_;
};

// One gauge sample: all labels sorted by name, and the value.
struct Metric {
  std::vector<LabelPair> labels;
  double value = 0;
};

// A sample handed over by a collector, with the descriptor it belongs to.
struct Sample {
  const Desc* desc;
  Metric metric;
};

// A constant gauge sample of `desc` with the variable labels' values in the
// descriptor's order. Fails for an invalid descriptor, a wrong number of
// label values or a label value that is not valid UTF-8.
common::Result<Sample> NewConstGauge(const Desc& desc, double value,
                                     const std::vector<std::string>& label_values);

// Where a gathering is, as its collector tells it: the step it waits for
// and, for a paged list, the page. Written by the gathering's thread, read by
// whoever reports a scrape that passed its time limit; thread-safe.
class Progress {
 public:
  struct At {
    std::string step;  // empty before the collector started its work
    int page = 0;
  };
  void Set(std::string_view step, int page) {
    std::lock_guard lock(mu_);
    at_.step = step;
    at_.page = page;
  }
  At Get() const {
    std::lock_guard lock(mu_);
    return at_;
  }

 private:
  mutable std::mutex mu_;
  At at_;  // guarded by mu_
};

// All gauge samples of one name, ready for exposition.
struct MetricFamily {
  std::string name;
  std::string help;
  std::vector<Metric> metrics;
};

// What one gathering passes to the collectors, and what they report back
// beside their samples. Owned by the gathering; one collector at a time
// writes it, and only `progress` is read from other threads meanwhile.
struct CollectContext {
  // Stopped once nobody waits for this gathering any more: collectors stop
  // their work, hand over nothing more and log nothing about it.
  std::stop_token stop;
  Progress progress;
  // Set by a collector whose upstream source failed, or by the registry when
  // the exposition passed its budget: the whole gathering is no faithful
  // picture, and its scrapes are answered with this text. A collector stops
  // handing over samples once it is set.
  std::optional<common::Error> failure;
};

// A source of samples. Implementations say whether they are thread-safe;
// the registry may call Collect from several threads at once.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Describe(const std::function<void(const Desc*)>& sink) const = 0;
  virtual void Collect(const std::function<void(Sample)>& sink,
                       CollectContext& context) = 0;
  // Reports a scrape that passed its time limit `elapsed` after it came,
  // while `context` was being gathered for it: the one place that says so.
  // Called from another thread than Collect's; reads only the progress.
  virtual void ReportAbandoned(const CollectContext& /*context*/,
                               std::chrono::milliseconds /*elapsed*/) const {}
};

}  // namespace tovo_mg::metrics
