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

#include "common/mapped_memory.h"
#include "tovo/entries.h"
#include "tovo/inventory.h"
#include "tovo/query_control.h"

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
  // The record of `zoneid`, or null; none is made.
  const V* Find(std::string_view zoneid) const {
    const auto it = map_.find(zoneid);
    return it == map_.end() ? nullptr : &it->second;
  }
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
// states "Running" and "Stopped" are counted. The record is returned.
inline ZoneResource& FoldMachine(ZoneRecords<ZoneResource>& zones,
                                 const VirtualMachineEntry& vm) {
  ZoneResource& r = zones.For(vm.zoneid);
  if (vm.state == "Running") {
    r.running_vm_total += 1;
  } else if (vm.state == "Stopped") {
    r.stopped_vm_total += 1;
  }
  return r;
}

// The ids of the machines one query has counted, so that a machine that
// both listings, or two pages, hold counts once. A manager's ids are UUIDs:
// each is kept as its 16 bytes, so that its upper- and lower-case forms are
// one machine; any other id is kept as its text. An empty id is not kept
// (such machines cannot be told apart, so each counts). With each id a tag
// of 64 bits that the caller sets at the first sighting. Owned by one query;
// not thread-safe.
class MachineIds {
 public:
  // The tag of `id` and whether this is its first sighting (the tag is 0
  // then); the id is kept from now on. The tag stays where it is until the
  // next call.
  struct Sighting {
    bool first = false;
    uint64_t* tag = nullptr;
  };
  Sighting Sight(std::string_view id);
  // Shown an id a few sightings before it is sighted: fetches the slot it
  // will be looked up in, so that a cloud's worth of ids, far larger than
  // the processor's caches, costs no wait for memory at each sighting.
  void Expect(std::string_view id) const;
  // Makes room for `ids` ids at once (up to kMostReserved), so that a set
  // as large as the last query's is not grown and rehashed step by step.
  void Reserve(size_t ids);
  size_t size() const { return uuids_ + (zero_seen_ ? 1 : 0) + others_.size(); }

 private:
  struct Uuid {
    uint64_t high = 0;
    uint64_t low = 0;
    bool operator==(const Uuid&) const = default;
  };
  struct Slot {
    Uuid id;
    uint64_t tag = 0;
  };
  // Room made ahead at most: a table of 12 MiB; a larger set grows as it
  // fills, so that one hostile answer does not make every later query take
  // its size at once.
  static constexpr size_t kMostReserved = size_t{1} << 18;

  Sighting InsertUuid(const Uuid& u);
  void Grow(size_t slots);
  // The slot where `u`'s probe starts in a table of `slots` slots.
  static size_t Home(const Uuid& u, size_t slots);
  // Starts fetching slot `i` (both cache lines it may straddle).
  void Fetch(size_t i) const;

  Slot* table() const { return static_cast<Slot*>(table_.data()); }

  // An open-addressing table (linear probing, at most half full): no
  // allocation per machine, and one cache line read per lookup, since the
  // set is asked for every machine of the cloud. An all-zero slot is empty,
  // so the all-zero UUID is kept apart. The table has memory of its own: a
  // cloud's table is faulted in anew at each scrape after an idle spell,
  // which in 4 KiB pages cost more than the insertions.
  common::MappedMemory table_;
  size_t slot_count_ = 0;
  size_t uuids_ = 0;
  bool zero_seen_ = false;
  uint64_t zero_tag_ = 0;
  std::unordered_map<std::string, uint64_t, ZoneIdHash, std::equal_to<>> others_;
};

// The machines' records per zone, the ids already counted and the repeats
// seen. Owned by one query; not thread-safe.
class MachineRecords {
 public:
  // Makes room for as many machines as `ids` (MachineIds::Reserve).
  void Reserve(size_t ids) { ids_.Reserve(ids); }
  // The machines told apart by id so far.
  size_t ids() const { return ids_.size(); }

  // The listing being folded: a machine that the project listing and then
  // the plain listing both hold is expected, and not counted as a repeat.
  void StartListing(int listing) { listing_ = listing & 1; }

  // A machine counts once by its id, at its first sighting, however often
  // the answers list it. A later sighting in the same listing is a repeat:
  // noted, and compared with the first for its zone and state.
  void Fold(const VirtualMachineEntry& vm) {
    if (vm.id.empty()) {
      FoldMachine(zones_, vm);
      return;
    }
    const MachineIds::Sighting seen = ids_.Sight(vm.id);
    if (seen.first) {
      *seen.tag = Tag(&FoldMachine(zones_, vm), vm.state);
    } else {
      Repeat(*seen.tag, vm);
    }
  }

  // Shown a machine a few before it is folded (EntrySink::ahead).
  void Expect(const VirtualMachineEntry& vm) const {
    if (!vm.id.empty()) ids_.Expect(vm.id);
  }

  bool overflowed() const { return zones_.overflowed(); }
  std::unordered_map<std::string, ZoneResource> Take() { return zones_.Take(); }

  // Ids listed more than once within one listing, and how many of those
  // came with another zone or state than at their first sighting.
  uint64_t repeated_ids() const { return repeated_ids_; }
  uint64_t disagreeing_ids() const { return disagreeing_ids_; }
  // Entries that repeated an id of the same listing: the list's distinct
  // entries are the entries less these.
  const uint64_t& repeated_entries() const { return repeated_entries_; }

 private:
  // A tag holds the first sighting's zone record (its address, which stays
  // put while the query runs), a code of its state, its listing and two
  // flags: the id was found repeated, and found disagreeing.
  static constexpr uint64_t kRecordBits = (uint64_t{1} << 48) - 1;
  static constexpr int kStateShift = 48;
  static constexpr uint64_t kStateBits = (uint64_t{1} << 13) - 1;
  static constexpr int kListingShift = 61;
  static constexpr uint64_t kRepeated = uint64_t{1} << 62;
  static constexpr uint64_t kDisagreeing = uint64_t{1} << 63;

  static uint64_t StateCode(std::string_view state) {
    if (state == "Running") return 1;
    if (state == "Stopped") return 2;
    return 3 + std::hash<std::string_view>{}(state) % (kStateBits - 2);
  }
  uint64_t Tag(const ZoneResource* record, std::string_view state) const {
    return (reinterpret_cast<uintptr_t>(record) & kRecordBits) |
           StateCode(state) << kStateShift |
           static_cast<uint64_t>(listing_) << kListingShift;
  }
  void Repeat(uint64_t& tag, const VirtualMachineEntry& vm);

  ZoneRecords<ZoneResource> zones_;
  MachineIds ids_;
  int listing_ = 0;
  uint64_t repeated_ids_ = 0;
  uint64_t disagreeing_ids_ = 0;
  uint64_t repeated_entries_ = 0;
};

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
