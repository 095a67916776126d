#pragma once

// A manager inventory that tests set up by hand, for the collector and the
// application above the client: what each query hands over, fails with or
// throws, and which queries ran.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <new>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "tovo/tovo.h"

namespace tovo_mg::tovo::testing {

// A manager set by the test; records which queries ran. A query named in
// `abandon_in` tells its page 3 as waited for, and then finds its scrape
// abandoned, as the real client would. Owned by the test, which sets it up
// before the scrapes and reads it after; the queries may run on several
// threads at once.
class FakeClient : public Client {
 public:
  using Error = common::Error;
  using Status = common::Status;
  using ZoneMap = std::unordered_map<std::string, ZoneResource>;
  using CapMap = std::unordered_map<std::string, ZoneCapacity>;
  using PoolMap = std::unordered_map<std::string, std::string>;

  Status GetAllZone(const QueryControl& c, Inventory& inv) override {
    Called("zones");
    if (out_of_memory == "zones") throw std::bad_alloc();
    if (fail == "zones") return Error("error listing zones: boom");
    if (Abandoned("zones", "listZones", c)) return Gone("error listing zones: ");
    inv.zones = zones;
    return {};
  }
  Status GetZoneResource(const QueryControl& c, Inventory& inv) override {
    Called("vms");
    if (refuse_projects) {
      inv.warnings.push_back(
          RefusedListing{"listVirtualMachines projectid=-1",
                         Error("CloudStack API error 431 (CSExceptionErrorCode: 4350): "
                               "Invalid parameter projectid")});
    }
    for (int i = 0; i < inconsistent_lists; ++i) {
      InconsistentList w{"listVirtualMachines", {3, 1200, 5000, 1200, 0}};
      inv.warnings.emplace_back(std::move(w));
    }
    if (repeated > 0) {
      inv.warnings.push_back(RepeatedIds{"listVirtualMachines", repeated, disagreeing});
    }
    if (out_of_memory == "vms") throw std::bad_alloc();
    if (fail == "vms") return Error("error listing running virtual machines: boom");
    if (Abandoned("vms", "listVirtualMachines", c)) {
      return Gone("error listing running virtual machines: ");
    }
    inv.machines = vms;
    return {};
  }
  Status GetZoneCapacity(const QueryControl&, Inventory& inv) override {
    Called("capacity");
    if (out_of_memory == "capacity") throw std::bad_alloc();
    if (fail == "capacity") return Error("error listing capacity: boom");
    if (!unreadable.empty()) {
      // As the client keeps them: the first few whole, all counted.
      UnreadablePercents told;
      for (const auto& [zone, type, text] : unreadable) {
        if (told.count++ < UnreadablePercents::kKeptWhole) {
          told.kept.push_back({zone, type, text});
        }
      }
      inv.warnings.push_back(std::move(told));
    }
    inv.capacities = capacity;
    return {};
  }
  Status GetZoneStoragePoolName(const QueryControl&, Inventory& inv) override {
    Called("pools");
    if (out_of_memory == "pools") throw std::bad_alloc();
    if (fail == "pools") return Error("error listing storage pools: boom");
    inv.pools = pools;
    return {};
  }
  bool Abandoned(const std::string& q, std::string_view command, const QueryControl& c) {
    if (abandon_in != q) return false;
    if (c.progress) {
      c.progress(command, 1);
      c.progress(command, 3);
    }
    abandon.request_stop();
    return c.stop.stop_requested();
  }
  // The failure of a query whose scrape was abandoned, as the real client
  // gives it.
  static Error Gone(std::string_view prefix) {
    return Error::Wrap(prefix, Error("gone", common::ErrorKind::kCancelled));
  }
  // How many times the query `q` ("zones", "vms", "capacity", "pools")
  // ran.
  size_t CallsOf(const std::string& q) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), q));
  }
  size_t calls_made() {
    std::lock_guard lock(mu);
    return calls.size();
  }
  void Called(const std::string& q) {
    {
      std::lock_guard lock(mu);
      calls.push_back(q);
    }
    if (in_flight.fetch_add(1) > 0) overlapped = true;
    if (gate.valid()) gate.wait_for(std::chrono::minutes(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    in_flight.fetch_sub(1);
  }

  std::vector<Zone> zones;
  ZoneMap vms;
  CapMap capacity;
  PoolMap pools;
  std::string fail;
  std::string out_of_memory;  // the query that throws std::bad_alloc
  uint64_t repeated = 0;      // told as repeated machine ids, when not 0
  uint64_t disagreeing = 0;
  bool refuse_projects = false;
  int inconsistent_lists = 0;
  std::string abandon_in;
  std::stop_source abandon;
  std::vector<std::tuple<std::string, int64_t, std::string>> unreadable;
  int delay_ms = 0;
  // When set, every query waits here until the test lets it go (at most a
  // minute, so that a fault fails the test instead of hanging it).
  std::shared_future<void> gate;
  std::mutex mu;
  std::vector<std::string> calls;
  std::atomic<int> in_flight{0};
  std::atomic<bool> overlapped{false};
};

}  // namespace tovo_mg::tovo::testing
