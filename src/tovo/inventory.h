#pragma once

// The zone inventory of one collection as a value: the per-zone records the
// queries fill (keyed by the zone's id) and the warnings of what they read
// but could not use. The lower layers never log: the collector writes the
// warnings from here. No I/O; the queries are in tovo.h, the folds that
// build the records in zone_fold.h.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/error.h"
#include "tovo/entries.h"
#include "tovo/query_control.h"

namespace tovo_mg::tovo {

struct Zone {
  std::string id;
  std::string name;
};

struct ZoneResource {
  double running_vm_total = 0;
  double stopped_vm_total = 0;
};

struct Capacity {
  double used = 0;
  double total = 0;
  double percent_used = 0;
};

// The six capacities of a zone, always present.
struct ZoneCapacity {
  Capacity cpu, cpu_core, memory, primary_storage, secondary_storage, public_address_pool;

  // Files one capacity entry by its type code (0 memory, 1 CPU, 3 primary
  // storage, 5 public address pool, 6 secondary storage, 90 CPU cores; other
  // codes change nothing). A percentage that is not a decimal number is an
  // error and leaves the record unchanged; a decimal comma ("12,5", from a
  // manager running in a comma-decimal locale) reads as a point.
  common::Status SetCapacity(const CapacityEntry& entry);
};

// The manager refused a listing that another stands in for (its name and
// parameter, and the manager's answer); the query went on with the other.
struct RefusedListing {
  std::string listing;
  common::Error reason;
};

// A list that ended with fewer entries than its largest count, a page that
// repeated an earlier one, or a count that moved between pages by more than
// a page. The entries stay counted as read.
struct InconsistentList {
  std::string command;
  ListShape shape;
};

// A query whose listings held an id more than once: how many ids repeated,
// and how many of those came with another zone or state than at their first
// sighting (which is the one counted).
struct RepeatedIds {
  std::string command;
  uint64_t repeated = 0;
  uint64_t disagreeing = 0;
};

// Capacity percentages that could not be read: each entry was left out, its
// record staying what it was. The first kKeptWhole are kept whole (zone
// id, type code, the text as sent), the rest only counted, so that a manager
// that sends nothing readable cannot grow the collection.
struct UnreadablePercents {
  static constexpr size_t kKeptWhole = 10;
  struct Entry {
    std::string zoneid;
    int64_t type = 0;
    std::string text;
  };
  std::vector<Entry> kept;
  size_t count = 0;
};

using InventoryWarning =
    std::variant<RefusedListing, InconsistentList, RepeatedIds, UnreadablePercents>;

// The inventory of one collection; each query fills its part. Owned by the
// collection that asked for it; a plain value, not thread-safe.
struct Inventory {
  std::vector<Zone> zones;  // in the order of the answer
  std::unordered_map<std::string, ZoneResource> machines;
  std::unordered_map<std::string, ZoneCapacity> capacities;
  // The name of the first primary storage pool that is up.
  std::unordered_map<std::string, std::string> pools;
  // In the order they arose, each query's after those of the queries before.
  std::vector<InventoryWarning> warnings;
};

}  // namespace tovo_mg::tovo
