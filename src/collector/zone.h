#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "metrics/metric.h"

namespace tovo_mg::tovo {
class Client;
struct Inventory;
}  // namespace tovo_mg::tovo

namespace tovo_mg::collector {

// Turns one fresh inventory of the manager into gauge samples per zone, on
// every scrape. Made once at start-up and owned by the registry; safe from
// many threads. Describe is lock-free. Collect takes `mu_` only to claim and
// hand back `collecting_`, so collections query the manager one after
// another: a later one waits on `freed_` until the running one has ended. A
// collection whose stop token is stopped (while it waits for its turn, or
// while its queries run) stops at once and logs nothing about it;
// ReportAbandoned says where it was.
class ZoneCollector : public metrics::Collector {
 public:
  // `log` receives the failed queries and the warnings; it outlives the
  // collector.
  ZoneCollector(const std::string& mg_name, std::shared_ptr<tovo::Client> cli,
                const logger::Logger& log);

  void Describe(const std::function<void(const metrics::Desc*)>& sink) const override;
  void Collect(const std::function<void(metrics::Sample)>& sink,
               metrics::CollectContext& context) override;
  // The one warning of a scrape that passed its limit, naming the query and
  // page the collection waited for then.
  void ReportAbandoned(const metrics::CollectContext& context,
                       std::chrono::milliseconds elapsed) const override;

 private:
  // The inventory's samples: zone by zone in the order of its zones, each
  // zone's families in the order of the table. Stops once the collection
  // is stopped or has failed.
  void Emit(const tovo::Inventory& inventory,
            const std::function<void(metrics::Sample)>& sink,
            metrics::CollectContext& context) const;

  std::shared_ptr<tovo::Client> cli_;
  const logger::Logger& log_;
  // One per family of the table in zone.cc, in its order.
  std::vector<std::unique_ptr<metrics::Desc>> descs_;
  // Whether a collection runs its queries. A flag under a plain mutex rather
  // than a timed mutex: a waiting collection wakes when its stop token is
  // stopped, and the thread sanitizer sees every lock and unlock.
  std::mutex mu_;
  std::condition_variable_any freed_;  // signalled when `collecting_` turns false
  bool collecting_ = false;            // guarded by mu_
};

std::shared_ptr<ZoneCollector> NewZoneCollector(const std::string& mg_name,
                                                std::shared_ptr<tovo::Client> cli,
                                                const logger::Logger& log);

}  // namespace tovo_mg::collector
