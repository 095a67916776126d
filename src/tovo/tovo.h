#pragma once

// The zone inventory as the collector reads it: the four queries against the
// manager and the records they fill, keyed by the zone's id. The layers of the
// client underneath are told in tovo/answer.h.

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "tovo/client_settings.h"
#include "tovo/entries.h"
#include "tovo/query_control.h"

namespace tovo_mg::tovo {

class ApiClient;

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

// The manager's view for the collector: an interface, so that the collector
// and the start-up wiring are tested over fakes. The one implementation asks
// the manager over HTTP (NewClient). It is made once at start-up and is safe
// to call from several threads (each query keeps its state to itself).
// Results are new on every call and belong to the caller.
class Client {
 public:
  virtual ~Client() = default;

  // Each query runs under `control` (see QueryControl): it stops once the
  // scrape is abandoned, tells which page it waits for, and reports what it
  // read but could not use.

  // The zones in the order of the answer.
  virtual common::Result<std::vector<Zone>> GetAllZone(const QueryControl& control) = 0;
  // Running and stopped virtual machines per zone id.
  virtual common::Result<std::unordered_map<std::string, ZoneResource>> GetZoneResource(
      const QueryControl& control) = 0;
  // The six capacities per zone id. A percentage that cannot be read leaves
  // its zone's record as it was and goes to control.unreadable_percent.
  virtual common::Result<std::unordered_map<std::string, ZoneCapacity>> GetZoneCapacity(
      const QueryControl& control) = 0;
  // The name of the first primary storage pool that is up, per zone id.
  virtual common::Result<std::unordered_map<std::string, std::string>>
  GetZoneStoragePoolName(const QueryControl& control) = 0;
};

// A client over a new API client for the manager at `base_url` (scheme, host,
// optional port and the API path, used exactly as given). Contacts nobody: a
// bad URL shows as the error of each query. Fails only when libcurl refuses
// an option the client sets, with a text that names the first it refused.
common::Result<std::unique_ptr<Client>> NewClient(std::string base_url,
                                                  std::string access_key,
                                                  std::string secret_key,
                                                  ClientSettings settings = {});

}  // namespace tovo_mg::tovo
