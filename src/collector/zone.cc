#include "collector/zone.h"

#include "logger/logger.h"
#include "tovo/tovo.h"

namespace collector {
namespace {

std::unique_ptr<metrics::Desc> NewDesc(const std::string& name,
                                       std::vector<std::string> labels,
                                       const std::string& mg_name) {
  std::string help = name;
  for (auto& c : help) {
    if (c == '_') c = ' ';
  }
  return std::make_unique<metrics::Desc>(name, help, std::move(labels),
                                         std::vector<metrics::LabelPair>{{"MG", mg_name}});
}

}  // namespace

ZoneCollector::ZoneCollector(const std::string& mg, std::shared_ptr<tovo::Client> client)
    : cli(std::move(client)) {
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
  c.PublicAddressPoolPercentUsed =
      d("capacity_public_address_pool_percent_used", zone);
}

void ZoneCollector::Describe(
    const std::function<void(const metrics::Desc*)>& sink) const {
  const auto& c = capacityMetrics;
  for (const auto* d :
       {&resourceMetrics.RunningVMTotal, &resourceMetrics.StoppedVMTotal, &c.CpuUsed,
        &c.CpuTotal, &c.CpuPercentUsed, &c.CpuCoreUsed, &c.CpuCoreTotal,
        &c.CpuCorePercentUsed, &c.MemoryUsed, &c.MemoryTotal, &c.MemoryPercentUsed,
        &c.PrimaryStorageUsed, &c.PrimaryStorageTotal, &c.PrimaryStoragePercentUsed,
        &c.SecondaryStorageUsed, &c.SecondaryStorageTotal,
        &c.SecondaryStoragePercentUsed, &c.PublicAddressPoolUsed,
        &c.PublicAddressPoolTotal, &c.PublicAddressPoolPercentUsed}) {
    sink(d->get());
  }
}

void ZoneCollector::Collect(const std::function<void(metrics::Sample)>& sink,
                            metrics::CollectContext& context) {
  std::lock_guard lock(mutex);
  // A scrape whose client was already answered after the time limit does not
  // query the manager for nobody.
  if (context.abandoned()) return;

  auto failed = [&](const char* command, const common::Error& err) {
    context.upstream_failure = common::Error(
        std::string("tovo manager query ") + command + " failed: " + err.text(), err);
  };
  auto zones = cli->GetAllZone();
  if (!zones.ok()) {
    logger::Log().Error().Err(zones.error()).Msg("Failed to get all zones");
    return failed("listZones", zones.error());
  }
  auto resources = cli->GetZoneResource();
  if (!resources.ok()) {
    logger::Log().Error().Err(resources.error()).Msg("");
    return failed("listVirtualMachines", resources.error());
  }
  auto capacities = cli->GetZoneCapacity();
  if (!capacities.ok()) {
    logger::Log().Error().Err(capacities.error()).Msg("");
    return failed("listCapacity", capacities.error());
  }
  auto pools = cli->GetZoneStoragePoolName();
  if (!pools.ok()) {
    logger::Log().Error().Err(pools.error()).Msg("");
    return failed("listStoragePools", pools.error());
  }

  auto emit = [&](const std::unique_ptr<metrics::Desc>& desc, double value,
                  const std::vector<std::string>& labels) {
    auto sample = metrics::NewConstGauge(*desc, value, labels);
    if (!sample.ok()) {
      // One refused sample must not cost the scrape; the log shows why.
      logger::Log().Error().Err(sample.error()).Msg("");
      return;
    }
    sink(std::move(sample).value());
  };
  const auto& c = capacityMetrics;
  for (const tovo::Zone& zone : *zones) {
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

std::shared_ptr<ZoneCollector> NewZoneCollector(const std::string& mg_name,
                                                std::shared_ptr<tovo::Client> cli) {
  return std::make_shared<ZoneCollector>(mg_name, std::move(cli));
}

}  // namespace collector
