#include "collector/zone.h"

#include <chrono>
#include <cstdio>

#include "logger/logger.h"
#include "tovo/tovo.h"

namespace collector {
namespace {

// The first capacity percentage of a scrape that could not be read, and how
// many there were.
struct UnreadablePercents {
  std::string zoneid;
  int64_t type = 0;
  std::string text;
  size_t count = 0;
};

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
    : cli(std::move(client)), log_(log) {
  const std::vector<std::string> zone = {"ZONE"};
  const std::vector<std::string> zone_pool = {"ZONE", "POOL"};
  auto d = [&](const char* suffix, const std::vector<std::string>& labels) {
    return NewDesc(std::string("tovo_mg_zone_") + suffix, labels, mg);
  };
  resourceMetrics.RunningVMTotal = d("resource_running_vm_total", zone);
  resourceMetrics.StoppedVMTotal = d("resource_stopped_vm_total", zone);
  auto& c = capacityMetrics;
  c.CpuUsed = d("capacity_cpu_used", zone);
  c.CpuTotal = d("capacity_cpu_total", zone);
  c.CpuPercentUsed = d("capacity_cpu_percent_used", zone);
  c.CpuCoreUsed = d("capacity_cpu_core_used", zone);
  c.CpuCoreTotal = d("capacity_cpu_core_total", zone);
  c.CpuCorePercentUsed = d("capacity_cpu_core_percent_used", zone);
  c.MemoryUsed = d("capacity_memory_used", zone);
  c.MemoryTotal = d("capacity_memory_total", zone);
  c.MemoryPercentUsed = d("capacity_memory_percent_used", zone);
  c.PrimaryStorageUsed = d("capacity_primary_storage_used", zone_pool);
  c.PrimaryStorageTotal = d("capacity_primary_storage_total", zone_pool);
  c.PrimaryStoragePercentUsed = d("capacity_primary_storage_percent_used", zone_pool);
  c.SecondaryStorageUsed = d("capacity_secondary_storage_used", zone);
  c.SecondaryStorageTotal = d("capacity_secondary_storage_total", zone);
  c.SecondaryStoragePercentUsed = d("capacity_secondary_storage_percent_used", zone);
  c.PublicAddressPoolUsed = d("capacity_public_address_pool_used", zone);
  c.PublicAddressPoolTotal = d("capacity_public_address_pool_total", zone);
  c.PublicAddressPoolPercentUsed = d("capacity_public_address_pool_percent_used", zone);
}

void ZoneCollector::Describe(
    const std::function<void(const metrics::Desc*)>& sink) const {
  const auto& c = capacityMetrics;
  for (const auto* d : {&resourceMetrics.RunningVMTotal,
                        &resourceMetrics.StoppedVMTotal,
                        &c.CpuUsed,
                        &c.CpuTotal,
                        &c.CpuPercentUsed,
                        &c.CpuCoreUsed,
                        &c.CpuCoreTotal,
                        &c.CpuCorePercentUsed,
                        &c.MemoryUsed,
                        &c.MemoryTotal,
                        &c.MemoryPercentUsed,
                        &c.PrimaryStorageUsed,
                        &c.PrimaryStorageTotal,
                        &c.PrimaryStoragePercentUsed,
                        &c.SecondaryStorageUsed,
                        &c.SecondaryStorageTotal,
                        &c.SecondaryStoragePercentUsed,
                        &c.PublicAddressPoolUsed,
                        &c.PublicAddressPoolTotal,
                        &c.PublicAddressPoolPercentUsed}) {
    sink(d->get());
  }
}

void ZoneCollector::Collect(const std::function<void(metrics::Sample)>& sink,
                            metrics::CollectContext& context) {
  const std::stop_token& stop = context.stop;
  {
    std::unique_lock lock(mutex);
    // Only a cancelled collection still winding down can hold it, for the
    // moment its request in flight takes to be dropped.
    if (!freed.wait(lock, stop, [this] { return !collecting; }) ||
        stop.stop_requested()) {
      return;
    }
    collecting = true;
  }
  // Hands the collector to the next scrape however this one ends.
  struct Release {
    ZoneCollector* self;
    ~Release() {
      {
        std::lock_guard lock(self->mutex);
        self->collecting = false;
      }
      self->freed.notify_one();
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
    if (unreadable.count++ > 0) return;
    unreadable.zoneid = zoneid;
    unreadable.type = type;
    unreadable.text = text;
  };

  // A query that failed because the collection was cancelled is no error:
  // each scrape that waited was already answered and reported at its limit.
  auto failed = [&](const char* command, const common::Error& err, const char* message) {
    if (stop.stop_requested()) return;
    log_.Error().Err(err).Msg(message);
    context.upstream_failure = common::Error(
        std::string("tovo manager query ") + command + " failed: " + err.text(), err);
  };
  context.progress.Set("listZones", 0);
  auto zones = cli->GetAllZone(control);
  if (!zones.ok()) return failed("listZones", zones.error(), "Failed to get all zones");
  context.progress.Set("listVirtualMachines", 0);
  auto resources = cli->GetZoneResource(control);
  if (!resources.ok()) return failed("listVirtualMachines", resources.error(), "");
  context.progress.Set("listCapacity", 0);
  auto capacities = cli->GetZoneCapacity(control);
  if (!capacities.ok()) return failed("listCapacity", capacities.error(), "");
  if (unreadable.count > 0) {
    // One line a scrape, however many: the zone then shows what the record
    // held before (zero when nothing else was filed), which the log explains.
    log_.Warn()
        .Str("zone", unreadable.zoneid)
        .Str("type", std::to_string(unreadable.type))
        .Str("percentused", unreadable.text)
        .Str("entries", std::to_string(unreadable.count))
        .Msg("A capacity's percent used cannot be read; its record keeps what it held");
  }
  context.progress.Set("listStoragePools", 0);
  auto pools = cli->GetZoneStoragePoolName(control);
  if (!pools.ok()) return failed("listStoragePools", pools.error(), "");
  context.progress.Set("", 0);

  auto emit = [&](const std::unique_ptr<metrics::Desc>& desc, double value,
                  const std::vector<std::string>& labels) {
    auto sample = metrics::NewConstGauge(*desc, value, labels);
    if (!sample.ok()) {
      // One refused sample must not cost the scrape; the log shows why.
      log_.Error().Err(sample.error()).Msg("");
      return;
    }
    sink(std::move(sample).value());
  };
  const auto& c = capacityMetrics;
  for (const tovo::Zone& zone : *zones) {
    if (stop.stop_requested()) return;
    const std::vector<std::string> labels = {zone.Name};
    if (auto r = resources->find(zone.ID); r != resources->end()) {
      emit(resourceMetrics.RunningVMTotal, r->second.RunningVMTotal, labels);
      emit(resourceMetrics.StoppedVMTotal, r->second.StoppedVMTotal, labels);
    }
    auto cap = capacities->find(zone.ID);
    if (cap == capacities->end()) continue;
    const tovo::ZoneCapacity& zc = cap->second;
    auto three = [&](const tovo::Capacity& v, const std::unique_ptr<metrics::Desc>& used,
                     const std::unique_ptr<metrics::Desc>& total,
                     const std::unique_ptr<metrics::Desc>& percent,
                     const std::vector<std::string>& l) {
      emit(used, v.Used, l);
      emit(total, v.Total, l);
      emit(percent, v.PercentUsed, l);
    };
    three(zc.Cpu, c.CpuUsed, c.CpuTotal, c.CpuPercentUsed, labels);
    three(zc.CpuCore, c.CpuCoreUsed, c.CpuCoreTotal, c.CpuCorePercentUsed, labels);
    three(zc.Memory, c.MemoryUsed, c.MemoryTotal, c.MemoryPercentUsed, labels);
    three(zc.SecondaryStorage, c.SecondaryStorageUsed, c.SecondaryStorageTotal,
          c.SecondaryStoragePercentUsed, labels);
    three(zc.PublicAddressPool, c.PublicAddressPoolUsed, c.PublicAddressPoolTotal,
          c.PublicAddressPoolPercentUsed, labels);
    if (auto pool = pools->find(zone.ID); pool != pools->end()) {
      three(zc.PrimaryStorage, c.PrimaryStorageUsed, c.PrimaryStorageTotal,
            c.PrimaryStoragePercentUsed, {zone.Name, pool->second});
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
    log_.Warn()
        .Str("elapsed", seconds)
        .Msg("Scrape abandoned at its time limit before it got the collector's lock");
    return;
  }
  logger::Entry entry = log_.Warn();
  entry.Str("query", at.step);
  if (at.page > 1) entry.Str("page", std::to_string(at.page));
  entry.Str("elapsed", seconds).Msg("Scrape abandoned at its time limit");
}

std::shared_ptr<ZoneCollector> NewZoneCollector(const std::string& mg_name,
                                                std::shared_ptr<tovo::Client> cli,
                                                const logger::Logger& log) {
  return std::make_shared<ZoneCollector>(mg_name, std::move(cli), log);
}

}  // namespace collector
