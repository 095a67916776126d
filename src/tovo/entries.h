#pragma once

// The entries of the four list answers, as the folding code hands them over
// one at a time. Texts are views into the answer being read (or into the
// reader's scratch space for texts with escapes): they are valid only while
// the entry is being handed over, so a receiver copies what it keeps. A member
// missing from the answer (or null) reads as empty text or 0.

#include <cstdint>
#include <string>
#include <string_view>

namespace tovo_mg::tovo {

// An entry of listZones' "zone" list.
struct ZoneEntry {
  std::string_view id;
  std::string_view name;
};

// An entry of listVirtualMachines' "virtualmachine" list.
struct VirtualMachineEntry {
  std::string_view id;
  std::string_view zoneid;
  std::string_view state;
  std::string_view projectid;  // empty for a machine no project owns
};

// An entry of listCapacity's "capacity" list.
struct CapacityEntry {
  int64_t type = 0;
  std::string_view zoneid;
  int64_t capacityused = 0;
  int64_t capacitytotal = 0;
  std::string_view percentused;  // a decimal number, as the manager writes it
};

// An entry of listStoragePools' "storagepool" list.
struct StoragePoolEntry {
  std::string_view zoneid;
  std::string_view state;
  std::string_view type;
  std::string_view path;
};

// The record a failed answer carries.
struct ApiError {
  int64_t errorcode = 0;
  int64_t cserrorcode = 0;
  std::string errortext;
};

}  // namespace tovo_mg::tovo
