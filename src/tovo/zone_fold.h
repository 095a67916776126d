#pragma once

// The per-zone records a query folds entries into, keyed by the zone's id as
// the answer gives it. Lookups take the id as a view into the answer, so no
// string is built for the entries of a zone already seen.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tovo {

// A hash for zone ids, called once per entry folded: zone ids are UUIDs that
// differ in their first and last bytes, so those and the length are mixed
// instead of every byte (std::hash reads all 36, at a few times the cost).
// Any text works; similar ones only collide more often.
struct ZoneIdHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const {
    uint64_t a = 0, b = 0;
    const size_t n = s.size();
    if (n >= 8) {
      std::memcpy(&a, s.data(), 8);
      std::memcpy(&b, s.data() + n - 8, 8);
    } else {
      std::memcpy(&a, s.data(), n);
    }
    uint64_t h = (a ^ (b * 0x9e3779b97f4a7c15ULL) ^ n) * 0xbf58476d1ce4e5b9ULL;
    return static_cast<size_t>(h ^ (h >> 31));
  }
};

template <class V>
using FoldMap =
    std::unordered_map<std::string, V, ZoneIdHash, std::equal_to<>>;

// The record of `zoneid`, made empty on its first entry.
template <class V>
V& RecordFor(FoldMap<V>& map, std::string_view zoneid) {
  auto it = map.find(zoneid);
  if (it == map.end()) it = map.emplace(std::string(zoneid), V{}).first;
  return it->second;
}

}  // namespace tovo
