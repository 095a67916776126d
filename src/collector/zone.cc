#include "collector/zone.h"

#include <chrono>
#include <cstdio>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "logger/logger.h"
#include "logger/messages.h"
#include "metrics/registry.h"
#include "tovo/inventory.h"
#include "tovo/tovo.h"

namespace tovo_mg::collector {
namespace {

// The client keeps whole as many unreadable percentages as a collection's
// errors are kept whole, so that the warning shows them as it shows those.
static_assert(tovo::UnreadablePercents::kKeptWhole == metrics::kErrorsKeptWhole);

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

// The queries of one collection, in their order: the command each names in
// its progress and its failure, and the message of its error line.
struct QueryStep {
  const char* command;
  common::Status (tovo::Client::*run)(const tovo::QueryControl&, tovo::Inventory&);
  const char* failed_message;
};
constexpr QueryStep kQueries[] = {
    {"listZones", &tovo::Client::GetAllZone, logger::kZonesFailed.text},
    {"listVirtualMachines", &tovo::Client::GetZoneResource, logger::kBareError.text},
    {"listCapacity", &tovo::Client::GetZoneCapacity, logger::kBareError.text},
    {"listStoragePools", &tovo::Client::GetZoneStoragePoolName, logger::kBareError.text},
};

// Writes the warnings of one collection's inventory, each once: those
// already written are not written again, and of the inconsistent lists only
// the first is. One per collection; not thread-safe.
class WarningLog {
 public:
  explicit WarningLog(const logger::Logger& log) : log_(log) {}

  // Writes the warnings not yet written, in their order.
  void Flush(const tovo::Inventory& inventory) {
    for (; told_ < inventory.warnings.size(); ++told_) {
      std::visit([this](const auto& w) { Write(w); }, inventory.warnings[told_]);
    }
  }

 private:
  // A manager that refuses the project listing still has its machines
  // counted from the plain listing; the line says which machines that may
  // leave out.
  void Write(const tovo::RefusedListing& w) {
    log_.Warn().Err(w.reason).Str("listing", w.listing).Msg(logger::kListingRefused.text);
  }

  // A cloud that changes while it is listed, or a manager that pages
  // wrongly: the figures stay as read, and one line a scrape says so.
  void Write(const tovo::InconsistentList& w) {
    if (std::exchange(inconsistent_told_, true)) return;
    const tovo::ListShape& shape = w.shape;
    logger::Entry entry = log_.Warn();
    entry.Str("command", w.command)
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
  }

  // The same machine listed twice (a cloud that changed between pages, or a
  // manager that pages wrongly) is counted once; the line says how often,
  // since a repeat may hide a machine that was left out.
  void Write(const tovo::RepeatedIds& w) {
    log_.Warn()
        .Str("command", w.command)
        .Str("repeated", std::to_string(w.repeated))
        .Str("disagreeing", std::to_string(w.disagreeing))
        .Msg(logger::kRepeatedMachines.text);
  }

  // One line a scrape, however many: the zone then shows what the record
  // held before (zero when nothing else was filed), which the log explains.
  // The first entry has fields of its own, the next kept ones share one.
  void Write(const tovo::UnreadablePercents& w) {
    const tovo::UnreadablePercents::Entry& first = w.kept.front();
    logger::Entry entry = log_.Warn();
    entry.Str("zone", first.zoneid)
        .Str("type", std::to_string(first.type))
        .Str("percentused", first.text)
        .Str("entries", std::to_string(w.count));
    if (w.kept.size() > 1) {
      std::string others;
      for (size_t i = 1; i < w.kept.size(); ++i) {
        const tovo::UnreadablePercents::Entry& e = w.kept[i];
        if (i > 1) others += "; ";
        others += e.zoneid + " type " + std::to_string(e.type) + ": " + e.text;
      }
      entry.Str("others", others);
    }
    if (w.count > w.kept.size()) {
      entry.Str("leftOut", std::to_string(w.count - w.kept.size()));
    }
    entry.Msg(logger::kUnreadablePercent.text);
  }

  const logger::Logger& log_;
  size_t told_ = 0;
  bool inconsistent_told_ = false;
};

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
  // Hands the collector to the next scrape however this one ends. Every
  // waiter is woken: one woken alone may be a scrape that was just
  // abandoned, which leaves without collecting, and the one behind it
  // would then wait out its whole time limit with the collector free.
  struct Release {
    ZoneCollector* self;
    ~Release() {
      {
        std::lock_guard lock(self->mu_);
        self->collecting_ = false;
      }
      self->freed_.notify_all();
    }
  } release{this};

  tovo::CollectionBudget budget;
  tovo::QueryControl control;
  control.stop = stop;
  control.budget = &budget;
  control.progress = [&context](std::string_view command, int page) {
    context.progress.Set(command, page);
  };
  tovo::Inventory inventory;
  WarningLog warnings(log_);

  // A query that failed because the collection was cancelled is no error:
  // each scrape that waited was already answered and reported at its limit.
  // The warnings of what was read come first either way.
  auto failed = [&](std::string_view command, const common::Error& err,
                    const char* message) {
    warnings.Flush(inventory);
    if (err.kind() == common::ErrorKind::kCancelled) return;
    log_.Error().Err(err).Msg(message);
    context.failure = common::Error(
        "tovo manager query " + std::string(command) + " failed: " + err.text(), err);
  };
  const QueryStep* at = kQueries;  // the query running, or the last one run
  try {
    for (; at != std::end(kQueries); ++at) {
      context.progress.Set(at->command, 0);
      const common::Status st = (*cli_.*at->run)(control, inventory);
      if (!st.ok()) return failed(at->command, st.error(), at->failed_message);
    }
    --at;
    warnings.Flush(inventory);
    Emit(inventory, sink, context);
  } catch (const std::bad_alloc&) {
    // Anywhere in the queries or the samples: the scrape fails naming the
    // query it was at, and the next one starts afresh.
    failed(at->command, common::Error("out of memory"), at->failed_message);
  }
}

void ZoneCollector::Emit(const tovo::Inventory& inventory,
                         const std::function<void(metrics::Sample)>& sink,
                         metrics::CollectContext& context) const {
  for (const tovo::Zone& zone : inventory.zones) {
    // Stopped, or the registry dropped the exposition as too large.
    if (context.stop.stop_requested() || context.failure) return;
    const auto r = inventory.machines.find(zone.id);
    const ZoneResource* machines = r == inventory.machines.end() ? nullptr : &r->second;
    const auto c = inventory.capacities.find(zone.id);
    const ZoneCapacity* capacity = c == inventory.capacities.end() ? nullptr : &c->second;
    const auto pool = inventory.pools.find(zone.id);
    const std::vector<std::string> zone_labels = {zone.name};
    std::vector<std::string> pool_labels;
    if (pool != inventory.pools.end()) pool_labels = {zone.name, pool->second};
    for (const Labels pass : {kZone, kZonePool}) {
      if (pass == kZonePool && pool_labels.empty()) break;
      const std::vector<std::string>& labels = pass == kZone ? zone_labels : pool_labels;
      for (size_t i = 0; i < std::size(kFamilies); ++i) {
        if (kFamilies[i].labels != pass) continue;
        const std::optional<double> v = Read(kFamilies[i].figure, machines, capacity);
        if (!v) continue;
        auto sample = metrics::NewConstGauge(*descs_[i], *v, labels);
        if (!sample.ok()) {
          // One refused sample must not cost the scrape; the log shows why.
          log_.Error().Err(sample.error()).Msg(logger::kBareError.text);
          continue;
        }
        sink(std::move(sample).value());
      }
    }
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
