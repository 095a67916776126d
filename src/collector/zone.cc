#include "collector/zone.h"

#include <chrono>
#include <cstdio>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "logger/messages.h"
#include "metrics/registry.h"
#include "tovo/tovo.h"

namespace tovo_mg::collector {
namespace {

// The capacity percentages of a scrape that could not be read: the first
// metrics::kErrorsKeptWhole whole, and how many there were.
struct UnreadablePercents {
  struct Entry {
    std::string zoneid;
    int64_t type = 0;
    std::string text;
  };
  std::vector<Entry> kept;
  size_t count = 0;
};

// Where a family's figure is in a zone's records: a count of its machines,
// or one figure (used, total, percent used) of one of its capacities. Either
// `machines` or `capacity` is set.
struct Figure {
  double tovo::ZoneResource::*machines = nullptr;
  tovo::Capacity tovo::ZoneCapacity::*capacity = nullptr;
  double tovo::Capacity::*value = nullptr;
};

constexpr Figure Machines(double tovo::ZoneResource::*count) {
  return {count, nullptr, nullptr};
}

constexpr Figure Capacity(tovo::Capacity tovo::ZoneCapacity::*kind,
                          double tovo::Capacity::*value) {
  return {nullptr, kind, value};
}

enum Labels { kZone, kZonePool };

// One metric family: its name after "tovo_mg_zone_", its variable labels
// (ZONE, or ZONE and POOL) and the figure each sample shows.
struct Family {
  const char* suffix;
  Labels labels;
  Figure figure;
};

using tovo::ZoneCapacity;
using tovo::ZoneResource;
constexpr auto kUsed = &tovo::Capacity::used;
constexpr auto kTotal = &tovo::Capacity::total;
constexpr auto kPercentUsed = &tovo::Capacity::percent_used;

// Every family the collector serves, in the order Describe gives them. To add
// a metric, add its row here; its help text is its name with blanks for
// underscores. A new capacity kind also needs its field in tovo::ZoneCapacity
// and its type code in tovo's table of capacity kinds (tovo.cc). Collect
// gives a zone's ZONE families in this order, then its ZONE and POOL ones,
// which only a zone with a named storage pool has.
constexpr Family kFamilies[] = {
    {"resource_running_vm_total", kZone, Machines(&ZoneResource::running_vm_total)},
    {"resource_stopped_vm_total", kZone, Machines(&ZoneResource::stopped_vm_total)},
    {"capacity_cpu_used", kZone, Capacity(&ZoneCapacity::cpu, kUsed)},
    {"capacity_cpu_total", kZone, Capacity(&ZoneCapacity::cpu, kTotal)},
    {"capacity_cpu_percent_used", kZone, Capacity(&ZoneCapacity::cpu, kPercentUsed)},
    {"capacity_cpu_core_used", kZone, Capacity(&ZoneCapacity::cpu_core, kUsed)},
    {"capacity_cpu_core_total", kZone, Capacity(&ZoneCapacity::cpu_core, kTotal)},
    {"capacity_cpu_core_percent_used", kZone,
     Capacity(&ZoneCapacity::cpu_core, kPercentUsed)},
    {"capacity_memory_used", kZone, Capacity(&ZoneCapacity::memory, kUsed)},
    {"capacity_memory_total", kZone, Capacity(&ZoneCapacity::memory, kTotal)},
    {"capacity_memory_percent_used", kZone,
     Capacity(&ZoneCapacity::memory, kPercentUsed)},
    {"capacity_primary_storage_used", kZonePool,
     Capacity(&ZoneCapacity::primary_storage, kUsed)},
    {"capacity_primary_storage_total", kZonePool,
     Capacity(&ZoneCapacity::primary_storage, kTotal)},
    {"capacity_primary_storage_percent_used", kZonePool,
     Capacity(&ZoneCapacity::primary_storage, kPercentUsed)},
    {"capacity_secondary_storage_used", kZone,
     Capacity(&ZoneCapacity::secondary_storage, kUsed)},
    {"capacity_secondary_storage_total", kZone,
     Capacity(&ZoneCapacity::secondary_storage, kTotal)},
    {"capacity_secondary_storage_percent_used", kZone,
     Capacity(&ZoneCapacity::secondary_storage, kPercentUsed)},
    {"capacity_public_address_pool_used", kZone,
     Capacity(&ZoneCapacity::public_address_pool, kUsed)},
    {"capacity_public_address_pool_total", kZone,
     Capacity(&ZoneCapacity::public_address_pool, kTotal)},
    {"capacity_public_address_pool_percent_used", kZone,
     Capacity(&ZoneCapacity::public_address_pool, kPercentUsed)},
};

// The figure in the zone's records; nothing when the zone has no record of
// that kind.
std::optional<double> Read(const Figure& f, const ZoneResource* machines,
                           const ZoneCapacity* capacity) {
  if (f.machines != nullptr) {
    if (machines == nullptr) return std::nullopt;
    return machines->*f.machines;
  }
  if (capacity == nullptr) return std::nullopt;
  return capacity->*f.capacity.*f.value;
}

std::unique_ptr<metrics::Desc> NewDesc(const std::string& name,
                                       std::vector<std::string> labels,
                                       const std::string& mg_name) {
  std::string help = name;
  for (auto& c : help) {
    if (c == '_') c = ' ';
  }
  return std::make_unique<metrics::Desc>(
      name, help, std::move(labels), std::vector<metrics::LabelPair>{{"MG", mg_name}});
}

}  // namespace

ZoneCollector::ZoneCollector(const std::string& mg, std::shared_ptr<tovo::Client> client,
                             const logger::Logger& log)
    : cli_(std::move(client)), log_(log) {
  for (const Family& f : kFamilies) {
    std::vector<std::string> labels = {"ZONE"};
    if (f.labels == kZonePool) labels.push_back("POOL");
    descs_.push_back(NewDesc(std::string("tovo_mg_zone_") + f.suffix, labels, mg));
  }
}

void ZoneCollector::Describe(
    const std::function<void(const metrics::Desc*)>& sink) const {
  for (const auto& d : descs_) sink(d.get());
}

void ZoneCollector::Collect(const std::function<void(metrics::Sample)>& sink,
                            metrics::CollectContext& context) {
  const std::stop_token& stop = context.stop;
  {
    std::unique_lock lock(mu_);
    // Only a cancelled collection still winding down can hold it, for the
    // moment its request in flight takes to be dropped.
    if (!freed_.wait(lock, stop, [this] { return !collecting_; }) ||
        stop.stop_requested()) {
      return;
    }
    collecting_ = true;
  }
  // Hands the collector to the next scrape however this one ends.
  struct Release {
    ZoneCollector* self;
    ~Release() {
      {
        std::lock_guard lock(self->mu_);
        self->collecting_ = false;
      }
      self->freed_.notify_one();
    }
  } release{this};

  UnreadablePercents unreadable;
  tovo::CollectionBudget budget;
  tovo::QueryControl control;
  control.stop = stop;
  control.budget = &budget;
  control.progress = [&context](std::string_view command, int page) {
    context.progress.Set(command, page);
  };
  control.unreadable_percent = [&](std::string_view zoneid, int64_t type,
                                   std::string_view text) {
    if (unreadable.count++ >= metrics::kErrorsKeptWhole) return;
    unreadable.kept.push_back({std::string(zoneid), type, std::string(text)});
  };

  // A manager that refuses the project listing still has its machines
  // counted from the plain listing; the line says which machines that may
  // leave out.
  control.listing_refused = [&](std::string_view listing, const common::Error& reason) {
    log_.Warn().Err(reason).Str("listing", listing).Msg(logger::kListingRefused.text);
  };

  // A cloud that changes while it is listed, or a manager that pages
  // wrongly: the figures stay as read, and one line a scrape says so.
  bool inconsistent_told = false;
  control.inconsistent_list = [&](std::string_view command,
                                  const tovo::ListShape& shape) {
    if (std::exchange(inconsistent_told, true)) return;
    logger::Entry entry = log_.Warn();
    entry.Str("command", command)
        .Str("pages", std::to_string(shape.pages))
        .Str("entries", std::to_string(shape.entries))
        .Str("count", std::to_string(shape.largest_count));
    if (shape.smallest_count != shape.largest_count) {
      entry.Str("smallestCount", std::to_string(shape.smallest_count));
    }
    if (shape.repeated_page != 0) {
      entry.Str("repeatedPage", std::to_string(shape.repeated_page));
    }
    entry.Msg(logger::kInconsistentList.text);
  };

  // The same machine listed twice (a cloud that changed between pages, or a
  // manager that pages wrongly) is counted once; one line a scrape says how
  // often, since a repeat may hide a machine that was left out.
  control.repeated_ids = [&](std::string_view command, uint64_t repeated,
                             uint64_t disagreeing) {
    log_.Warn()
        .Str("command", command)
        .Str("repeated", std::to_string(repeated))
        .Str("disagreeing", std::to_string(disagreeing))
        .Msg(logger::kRepeatedMachines.text);
  };

  // A query that failed because the collection was cancelled is no error:
  // each scrape that waited was already answered and reported at its limit.
  auto failed = [&](std::string_view command, const common::Error& err,
                    const char* message) {
    if (stop.stop_requested()) return;
    log_.Error().Err(err).Msg(message);
    context.upstream_failure = common::Error(
        "tovo manager query " + std::string(command) + " failed: " + err.text(), err);
  };
  // The queries in their order, then the samples; returns at the first
  // failure.
  const auto run = [&] {
    context.progress.Set("listZones", 0);
    auto zones = cli_->GetAllZone(control);
    if (!zones.ok()) return failed("listZones", zones.error(), logger::kZonesFailed.text);
    context.progress.Set("listVirtualMachines", 0);
    auto resources = cli_->GetZoneResource(control);
    if (!resources.ok())
      return failed("listVirtualMachines", resources.error(), logger::kBareError.text);
    context.progress.Set("listCapacity", 0);
    auto capacities = cli_->GetZoneCapacity(control);
    if (!capacities.ok())
      return failed("listCapacity", capacities.error(), logger::kBareError.text);
    if (unreadable.count > 0) {
      // One line a scrape, however many: the zone then shows what the record
      // held before (zero when nothing else was filed), which the log explains.
      // The first entry has fields of its own, the next kept ones share one.
      const UnreadablePercents::Entry& first = unreadable.kept.front();
      logger::Entry entry = log_.Warn();
      entry.Str("zone", first.zoneid)
          .Str("type", std::to_string(first.type))
          .Str("percentused", first.text)
          .Str("entries", std::to_string(unreadable.count));
      if (unreadable.kept.size() > 1) {
        std::string others;
        for (size_t i = 1; i < unreadable.kept.size(); ++i) {
          const UnreadablePercents::Entry& e = unreadable.kept[i];
          if (i > 1) others += "; ";
          others += e.zoneid + " type " + std::to_string(e.type) + ": " + e.text;
        }
        entry.Str("others", others);
      }
      if (unreadable.count > unreadable.kept.size()) {
        entry.Str("leftOut", std::to_string(unreadable.count - unreadable.kept.size()));
      }
      entry.Msg(logger::kUnreadablePercent.text);
    }
    context.progress.Set("listStoragePools", 0);
    auto pools = cli_->GetZoneStoragePoolName(control);
    if (!pools.ok())
      return failed("listStoragePools", pools.error(), logger::kBareError.text);

    auto emit = [&](const metrics::Desc& desc, double value,
                    const std::vector<std::string>& labels) {
      auto sample = metrics::NewConstGauge(desc, value, labels);
      if (!sample.ok()) {
        // One refused sample must not cost the scrape; the log shows why.
        log_.Error().Err(sample.error()).Msg(logger::kBareError.text);
        return;
      }
      sink(std::move(sample).value());
    };
    for (const tovo::Zone& zone : *zones) {
      // Stopped, or the registry dropped the exposition as too large.
      if (stop.stop_requested() || context.upstream_failure) return;
      const auto r = resources->find(zone.id);
      const ZoneResource* machines = r == resources->end() ? nullptr : &r->second;
      const auto c = capacities->find(zone.id);
      const ZoneCapacity* capacity = c == capacities->end() ? nullptr : &c->second;
      const auto pool = pools->find(zone.id);
      const std::vector<std::string> zone_labels = {zone.name};
      std::vector<std::string> pool_labels;
      if (pool != pools->end()) pool_labels = {zone.name, pool->second};
      for (const Labels pass : {kZone, kZonePool}) {
        if (pass == kZonePool && pool_labels.empty()) break;
        const std::vector<std::string>& labels =
            pass == kZone ? zone_labels : pool_labels;
        for (size_t i = 0; i < std::size(kFamilies); ++i) {
          if (kFamilies[i].labels != pass) continue;
          if (std::optional<double> v = Read(kFamilies[i].figure, machines, capacity)) {
            emit(*descs_[i], *v, labels);
          }
        }
      }
    }
  };
  try {
    run();
  } catch (const std::bad_alloc&) {
    // Anywhere in the queries or the samples: the scrape fails naming the
    // query it was at, and the next one starts afresh.
    const std::string step = context.progress.Get().step;
    failed(step, common::Error("out of memory"),
           step == "listZones" ? logger::kZonesFailed.text : logger::kBareError.text);
  }
}

void ZoneCollector::ReportAbandoned(const metrics::CollectContext& context,
                                    std::chrono::milliseconds elapsed) const {
  const metrics::Progress::At at = context.progress.Get();
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3fs",
                std::chrono::duration<double>(elapsed).count());
  if (at.step.empty()) {
    log_.Warn().Str("elapsed", seconds).Msg(logger::kScrapeAbandonedBeforeLock.text);
    return;
  }
  logger::Entry entry = log_.Warn();
  entry.Str("query", at.step);
  if (at.page > 1) entry.Str("page", std::to_string(at.page));
  entry.Str("elapsed", seconds).Msg(logger::kScrapeAbandoned.text);
}

std::shared_ptr<ZoneCollector> NewZoneCollector(const std::string& mg_name,
                                                std::shared_ptr<tovo::Client> cli,
                                                const logger::Logger& log) {
  return std::make_shared<ZoneCollector>(mg_name, std::move(cli), log);
}

}  // namespace tovo_mg::collector
