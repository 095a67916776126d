#include "tovo/zone_fold.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace tovo_mg::tovo {
namespace {

// The value of each hex digit, -1 for any other byte: a table,
// since digits and letters come in random order and a branch on them would
// be mispredicted half the time.
constexpr std::array<int8_t, 256> kHexValues = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int c = '0'; c <= '9'; ++c)
    t[static_cast<size_t>(c)] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) {
    t[static_cast<size_t>(c)] = static_cast<int8_t>(c - 'a' + 10);
    t[static_cast<size_t>(c - 'a' + 'A')] = static_cast<int8_t>(c - 'a' + 10);
  }
  return t;
}();

// The 16 bytes of a UUID in its canonical form (8-4-4-4-12 hex digits, of
// either case: a UUID's digits are a number, so "A" and "a" are one);
// nothing for any other text, whose ids are the same exactly when their
// texts are.
template <class Uuid>
std::optional<Uuid> ParseUuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    return std::nullopt;
  }
  // The hex digits' positions: the dashes stand at 8, 13, 18 and 23.
  static constexpr std::array<uint8_t, 32> kDigitAt = {
      0,  1,  2,  3,  4,  5,  6,  7,  9,  10, 11, 12, 14, 15, 16, 17,
      19, 20, 21, 22, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35};
  Uuid u;
  int bad = 0;
  for (size_t i = 0; i < 16; ++i) {
    const int high = kHexValues[static_cast<uint8_t>(text[kDigitAt[i]])];
    const int low = kHexValues[static_cast<uint8_t>(text[kDigitAt[i + 16]])];
    bad |= high | low;  // -1 sets the sign bit
    u.high = (u.high << 4) | static_cast<uint64_t>(high & 15);
    u.low = (u.low << 4) | static_cast<uint64_t>(low & 15);
  }
  if (bad < 0) return std::nullopt;
  return u;
}

}  // namespace

namespace {

// Ids a manager makes in sequence differ in few bits: mix them all.
uint64_t Mix(uint64_t high, uint64_t low) {
  uint64_t h = high * 0x9e3779b97f4a7c15ULL ^ low;
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ULL;
  h ^= h >> 32;
  return h;
}

}  // namespace

MachineIds::Sighting MachineIds::InsertUuid(const Uuid& u) {
  if (u == Uuid{}) {
    const bool first = !zero_seen_;
    zero_seen_ = true;
    return {first, &zero_tag_};
  }
  if ((uuids_ + 1) * 2 > slots_.size()) Grow(slots_.empty() ? 1024 : slots_.size() * 2);
  const size_t mask = slots_.size() - 1;
  for (size_t i = Mix(u.high, u.low) & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.id == u) return {false, &slot.tag};
    if (slot.id == Uuid{}) {
      slot.id = u;
      ++uuids_;
      return {true, &slot.tag};
    }
  }
}

void MachineIds::Reserve(size_t ids) {
  ids = std::min(ids, kMostReserved);
  size_t slots = 1024;
  while (slots < ids * 2) slots *= 2;
  if (slots > slots_.size()) Grow(slots);
}

void MachineIds::Grow(size_t slots) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(slots, Slot{});
  const size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.id == Uuid{}) continue;
    size_t i = Mix(s.id.high, s.id.low) & mask;
    while (!(slots_[i].id == Uuid{})) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

MachineIds::Sighting MachineIds::Sight(std::string_view id) {
  if (std::optional<Uuid> u = ParseUuid<Uuid>(id)) return InsertUuid(*u);
  if (const auto it = others_.find(id); it != others_.end()) return {false, &it->second};
  return {true, &others_.emplace(std::string(id), 0).first->second};
}

void MachineRecords::Repeat(uint64_t& tag, const VirtualMachineEntry& vm) {
  // Both listings may hold a machine; only a repeat within one is told.
  if (static_cast<int>((tag >> kListingShift) & 1) != listing_) return;
  ++repeated_entries_;
  if ((tag & kRepeated) == 0) {
    tag |= kRepeated;
    ++repeated_ids_;
  }
  if ((tag & kDisagreeing) != 0) return;
  const ZoneResource* record = zones_.Find(vm.zoneid);
  const uint64_t now = record == nullptr ? 0 : Tag(record, vm.state);
  const uint64_t kept = kRecordBits | kStateBits << kStateShift;
  if ((now & kept) != (tag & kept)) {
    tag |= kDisagreeing;
    ++disagreeing_ids_;
  }
}

}  // namespace tovo_mg::tovo
