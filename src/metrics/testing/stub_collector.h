#pragma once

// For the metrics component's tests: one collector whose descriptors,
// samples, pause and failures each case chooses.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "metrics/metric.h"

namespace tovo_mg::metrics::testing {

// How long a case waits for something a working system does at once: far
// past any delay a busy machine adds, so only a fault runs it out, and
// short enough that a fault fails the case instead of hanging the suite.
inline constexpr std::chrono::seconds kWaitLimit{60};

// A collector that hands over the samples the case gave it, and that the
// case can hold, fail or make throw. It counts what befalls it, and a case
// can wait (bounded) for those counts to reach what it expects.
//
// At each Collect it counts the call, waits while held, skips its work when
// the gathering is already stopped, sets the upstream failure or throws
// when told to, and otherwise hands over its fixed rows, then its
// generated ones, stopping once the gathering failed (as a real collector
// stops when the registry drops an exposition past its budget).
//
// Owned by the case and shared with the registry it is registered with.
// Thread-safe: the registry may call it from several threads at once, and
// the case may change its settings and read its counts meanwhile; a changed
// setting applies from the next Collect on (Release also frees the calls
// held now).
class StubCollector : public Collector {
 public:
  // One sample: the index of its descriptor, its value and the values of
  // the descriptor's variable labels.
  struct Row {
    size_t desc = 0;
    double value = 0;
    std::vector<std::string> labels;
  };

  // Samples made as they are handed over, where there are too many to hold
  // beforehand: `count` of descriptor `desc`, the i-th with the value i and
  // the label values `labels(i)`.
  struct Generated {
    size_t desc = 0;
    size_t count = 0;
    std::function<std::vector<std::string>(size_t)> labels;
  };

  // What befell the collector so far.
  struct Counts {
    int calls = 0;      // Collect calls begun
    int running = 0;    // Collect calls not yet returned
    int skipped = 0;    // calls that found their gathering stopped
    int reported = 0;   // ReportAbandoned calls
    size_t handed = 0;  // samples handed over
  };

  // Describes `descs`; every Collect hands over `rows`, then `generated`.
  explicit StubCollector(std::vector<Desc> descs, std::vector<Row> rows = {},
                         std::optional<Generated> generated = std::nullopt)
      : descs_(std::move(descs)),
        rows_(std::move(rows)),
        generated_(std::move(generated)) {}

  void Describe(const std::function<void(const Desc*)>& sink) const override {
    for (const Desc& d : descs_) sink(&d);
  }

  void Collect(const std::function<void(Sample)>& sink, CollectContext& ctx) override {
    std::optional<std::string> failure;
    bool throws = false;
    {
      std::unique_lock lock(mu_);
      ++counts_.calls;
      ++counts_.running;
      changed_.notify_all();
      // Bounded, so that a case that fails before it releases the call does
      // not leave a worker stuck behind it.
      if (!changed_.wait_for(lock, kWaitLimit, [&] { return !held_; })) {
        ADD_FAILURE() << "a Collect call was held for " << kWaitLimit.count()
                      << " s: the case never released it";
      }
      failure = failure_;
      throws = throws_;
    }
    // Counted as returned however it returns, thrown exceptions included.
    struct Returned {
      StubCollector* self;
      ~Returned() {
        self->Count([](Counts& c) { --c.running; });
      }
    } returned{this};

    if (ctx.stop.stop_requested()) {
      Count([](Counts& c) { ++c.skipped; });
      return;
    }
    if (failure) {
      ctx.failure = common::Error(*failure);
      return;
    }
    if (throws) throw std::runtime_error("thrown by the collector");
    for (const Row& r : rows_) {
      if (ctx.failure) return;
      Hand(sink, NewConstGauge(descs_.at(r.desc), r.value, r.labels));
    }
    if (!generated_) return;
    for (size_t i = 0; i < generated_->count && !ctx.failure; ++i) {
      Hand(sink, NewConstGauge(descs_.at(generated_->desc), static_cast<double>(i),
                               generated_->labels(i)));
    }
  }

  void ReportAbandoned(const CollectContext& /*context*/,
                       std::chrono::milliseconds /*elapsed*/) const override {
    Count([](Counts& c) { ++c.reported; });
  }

  // Collect calls from now on wait, once counted, until Release.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  // Lets the held calls and all later ones go on.
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    changed_.notify_all();
  }
  // With a text: Collect sets the gathering's upstream failure to it and
  // hands over nothing. Without: it hands over its samples again.
  void set_failure(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    failure_ = std::move(text);
  }
  // Collect throws instead of handing over its samples.
  void set_throws(bool throws) {
    std::lock_guard lock(mu_);
    throws_ = throws;
  }

  Counts counts() const {
    std::lock_guard lock(mu_);
    return counts_;
  }

  // Waits until `done` holds for the counts, at most kWaitLimit; fails with
  // the counts seen last when it does not.
  ::testing::AssertionResult WaitUntil(
      const std::function<bool(const Counts&)>& done) const {
    std::unique_lock lock(mu_);
    if (changed_.wait_for(lock, kWaitLimit, [&] { return done(counts_); })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "the collector's counts did not get there within " << kWaitLimit.count()
           << " s: calls " << counts_.calls << ", running " << counts_.running
           << ", skipped " << counts_.skipped << ", reported " << counts_.reported
           << ", handed " << counts_.handed;
  }

 private:
  void Count(const std::function<void(Counts&)>& change) const {
    std::lock_guard lock(mu_);
    change(counts_);
    changed_.notify_all();
  }

  void Hand(const std::function<void(Sample)>& sink, common::Result<Sample> sample) {
    if (!sample.ok()) {
      ADD_FAILURE() << "the case gave the collector a sample it cannot make: "
                    << sample.error().text();
      return;
    }
    sink(std::move(sample).value());
    Count([](Counts& c) { ++c.handed; });
  }

  const std::vector<Desc> descs_;
  const std::vector<Row> rows_;
  const std::optional<Generated> generated_;
  mutable std::mutex mu_;
  // Notified whenever the counts change or the collector is released.
  mutable std::condition_variable changed_;
  bool held_ = false;                   // guarded by mu_
  std::optional<std::string> failure_;  // guarded by mu_
  bool throws_ = false;                 // guarded by mu_
  mutable Counts counts_;               // guarded by mu_
};

}  // namespace tovo_mg::metrics::testing
