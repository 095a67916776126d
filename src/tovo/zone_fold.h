#pragma once

// How the zone inventory's queries fold entries into per-zone records, one
// entry at a time. The queries (tovo.cc) and the fold benchmark use these, so
// the benchmark measures the folding the exporter does.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tovo/entries.h"
#include "tovo/tovo.h"

namespace tovo_mg::tovo {

// A hash for zone ids that lets the records be looked up with a view into
// the answer. Every byte counts: ids made up to share their first and last
// bytes must not all land in one bucket.
struct ZoneIdHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Records keyed by zone id, looked up with the id as a view into the answer
// (no string is built for a zone already seen). The last record looked up is
// remembered: a manager lists the capacities of a zone together. Owned by one
// query; not thread-safe.
template <class V>
class ZoneRecords {
 public:
  using Map = std::unordered_map<std::string, V, ZoneIdHash, std::equal_to<>>;

  // The record of `zoneid`, made empty on its first entry. Past kMaxZones
  // records a new zone gets a scratch record and overflowed() turns true.
  V& For(std::string_view zoneid) {
    if (last_ != nullptr && zoneid == last_->first) return last_->second;
    auto it = map_.find(zoneid);
    if (it == map_.end()) {
      if (map_.size() >= kMaxZones) {
        overflowed_ = true;
        scratch_ = V{};
        return scratch_;
      }
      it = map_.emplace(std::string(zoneid), V{}).first;
    }
    last_ = &*it;  // elements stay where they are when the map grows
    return it->second;
  }

  bool Has(std::string_view zoneid) const { return map_.find(zoneid) != map_.end(); }
  void Add(std::string_view zoneid, V value) {
    if (map_.size() >= kMaxZones) {
      overflowed_ = true;
      return;
    }
    map_.emplace(std::string(zoneid), std::move(value));
  }
  size_t size() const { return map_.size(); }
  // Whether the answer named more zones than one scrape serves.
  bool overflowed() const { return overflowed_; }

  // The records as a plain map; this one is left empty.
  std::unordered_map<std::string, V> Take() {
    last_ = nullptr;
    std::unordered_map<std::string, V> out;
    out.reserve(map_.size());
    while (!map_.empty()) {
      auto node = map_.extract(map_.begin());
      out.emplace(std::move(node.key()), std::move(node.mapped()));
    }
    return out;
  }

 private:
  Map map_;
  typename Map::value_type* last_ = nullptr;
  bool overflowed_ = false;
  V scratch_{};
};

// Every machine makes its zone's record, whatever its state; only the exact
// states "Running" and "Stopped" are counted.
inline void FoldMachine(ZoneRecords<ZoneResource>& zones, const VirtualMachineEntry& vm) {
  ZoneResource& r = zones.For(vm.zoneid);
  if (vm.state == "Running") {
    r.running_vm_total += 1;
  } else if (vm.state == "Stopped") {
    r.stopped_vm_total += 1;
  }
}

// The ids of the machines one query has counted, so that a machine that
// both listings, or two pages, hold counts once. A manager's ids are
// lower-case UUIDs: each is kept as its 16 bytes, any other id as its text.
// An empty id is not kept (such machines cannot be told apart, so each
// counts). Owned by one query; not thread-safe.
class MachineIds {
 public:
  // Whether `id` is new; it is kept from now on.
  bool FirstSighting(std::string_view id);
  size_t size() const { return uuids_ + (zero_seen_ ? 1 : 0) + others_.size(); }

 private:
  struct Uuid {
    uint64_t high = 0;
    uint64_t low = 0;
    bool operator==(const Uuid&) const = default;
  };
  bool InsertUuid(const Uuid& u);
  void Grow();

  // An open-addressing table (linear probing, at most half full): no
  // allocation per machine, and one cache line read per lookup, since the
  // set is asked for every machine of the cloud. An all-zero slot is empty,
  // so the all-zero UUID is kept apart.
  std::vector<Uuid> slots_;
  size_t uuids_ = 0;
  bool zero_seen_ = false;
  std::unordered_set<std::string, ZoneIdHash, std::equal_to<>> others_;
};

// The machines' records per zone and the ids already counted. Owned by one
// query; not thread-safe.
struct MachineRecords {
  ZoneRecords<ZoneResource> zones;
  MachineIds ids;

  bool overflowed() const { return zones.overflowed(); }
  std::unordered_map<std::string, ZoneResource> Take() { return zones.Take(); }
};

// A machine counts once by its id, however often the answers list it.
inline void FoldMachineOnce(MachineRecords& records, const VirtualMachineEntry& vm) {
  if (records.ids.FirstSighting(vm.id)) FoldMachine(records.zones, vm);
}

// A percentage that cannot be read leaves the record as it was and the query
// goes on; the error goes back to the caller, since the lower layers do not
// log.
inline common::Status FoldCapacity(ZoneRecords<ZoneCapacity>& zones,
                                   const CapacityEntry& entry) {
  return zones.For(entry.zoneid).SetCapacity(entry);
}

// The first pool that is up names the zone: its path for an RBD pool,
// "unknown" for any other type.
inline void FoldPool(ZoneRecords<std::string>& zones, const StoragePoolEntry& pool) {
  if (pool.state != "Up" || zones.Has(pool.zoneid)) return;
  zones.Add(pool.zoneid,
            pool.type == "RBD" ? std::string(pool.path) : std::string("unknown"));
}

}  // namespace tovo_mg::tovo
