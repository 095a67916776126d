#include "tovo/zone_fold.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

namespace tovo_mg::tovo {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;

// A flag (0x80) in each byte b of `x` with lo < b < hi, where b < 0x80 and
// 0 <= lo < hi <= 0x80: a range check of eight bytes at once, no carry
// crossing from one byte into the next.
constexpr uint64_t Between(uint64_t x, uint64_t lo, uint64_t hi) {
  const uint64_t low7 = x & (kOnes * 0x7f);
  return (kOnes * (0x7f + hi) - low7) & ~x & (low7 + kOnes * (0x7f - lo)) &
         (kOnes * 0x80);
}

// Eight hex digits (of either case), as read from memory, to their four
// bytes; false if any is not a hex digit. Eight at once: a manager's list
// holds a UUID a machine, and their digits come in random order, so a
// branch or a table look-up per digit is what this costs otherwise.
[[gnu::always_inline]] inline bool HexWord(uint64_t x, uint32_t* out) {
  const uint64_t digits = Between(x, 0x2f, 0x3a);                    // 0-9
  const uint64_t letters = Between(x | (kOnes * 0x20), 0x60, 0x67);  // a-f, A-F
  if ((digits | letters) != kOnes * 0x80) return false;
  // A digit's value is its low four bits, a letter's those plus 9 (bit 6
  // is set in letters only).
  uint64_t v = (x & (kOnes * 0x0f)) + 9 * ((x >> 6) & kOnes);
  // Two digits a byte, then the bytes side by side.
  v = ((v << 4) | (v >> 8)) & 0x00ff00ff00ff00ffULL;
  v = (v | (v >> 8)) & 0x0000ffff0000ffffULL;
  *out = static_cast<uint32_t>(v | (v >> 16));
  return true;
}

uint64_t Load8(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

uint64_t Load4(const char* p) {
  uint32_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

// The 16 bytes of a UUID in its canonical form (8-4-4-4-12 hex digits, of
// either case: a UUID's digits are a number, so "A" and "a" are one), as a
// key that only equals another for the same UUID; nothing for any other
// text, whose ids are the same exactly when their texts are.
template <class Uuid>
std::optional<Uuid> ParseUuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  const char* t = text.data();
  if (t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return std::nullopt;
  // The digits stand at 0-7, 9-12, 14-17, 19-22 and 24-35.
  uint32_t w[4];
  if (!HexWord(Load8(t), &w[0]) || !HexWord(Load4(t + 9) | Load4(t + 14) << 32, &w[1]) ||
      !HexWord(Load4(t + 19) | Load4(t + 24) << 32, &w[2]) ||
      !HexWord(Load8(t + 28), &w[3])) {
    return std::nullopt;
  }
  Uuid u;
  u.high = w[0] | uint64_t{w[1]} << 32;
  u.low = w[2] | uint64_t{w[3]} << 32;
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
  if ((uuids_ + 1) * 2 > slot_count_) Grow(slot_count_ == 0 ? 1024 : slot_count_ * 2);
  const size_t mask = slot_count_ - 1;
  for (size_t i = Home(u, slot_count_);; i = (i + 1) & mask) {
    Slot& slot = table()[i];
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
  if (slots > slot_count_) Grow(slots);
}

void MachineIds::Grow(size_t slots) {
  // Fresh mappings are zero: every slot empty.
  common::MappedMemory old =
      std::exchange(table_, common::MappedMemory(slots * sizeof(Slot)));
  const Slot* from = static_cast<const Slot*>(old.data());
  const size_t old_count = std::exchange(slot_count_, slots);
  const size_t mask = slots - 1;
  constexpr size_t kAhead = 16;  // slots whose places are fetched ahead
  for (size_t k = 0; k < old_count; ++k) {
    if (k + kAhead < old_count) Fetch(Home(from[k + kAhead].id, slots));
    const Slot& s = from[k];
    if (s.id == Uuid{}) continue;
    size_t i = Home(s.id, slots);
    while (!(table()[i].id == Uuid{})) i = (i + 1) & mask;
    table()[i] = s;
  }
}

void MachineIds::Expect(std::string_view id) const {
  if (slot_count_ == 0) return;
  if (const std::optional<Uuid> u = ParseUuid<Uuid>(id)) Fetch(Home(*u, slot_count_));
}

size_t MachineIds::Home(const Uuid& u, size_t slots) {
  return Mix(u.high, u.low) & (slots - 1);
}

void MachineIds::Fetch(size_t i) const {
  const char* slot = reinterpret_cast<const char*>(&table()[i]);
  __builtin_prefetch(slot, 1);
  __builtin_prefetch(slot + sizeof(Slot) - 1, 1);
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
