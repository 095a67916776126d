#pragma once

// The zone inventory as the collector reads it: the four queries against the
// manager, each filling its part of an Inventory (inventory.h). The layers of
// the client underneath are told in tovo/answer.h.

#include <memory>
#include <string>
#include <utility>

#include "common/error.h"
#include "tovo/client_settings.h"
#include "tovo/inventory.h"
#include "tovo/query_control.h"

namespace tovo_mg::tovo {

class ApiClient;

// The manager's view for the collector: an interface, so that the collector
// and the start-up wiring are tested over fakes. The one implementation asks
// the manager over HTTP (NewClient). It is made once at start-up and is safe
// to call from several threads (each query keeps its state to itself).
// The inventory a query fills belongs to its caller.
class Client {
 public:
  virtual ~Client() = default;

  // Each query runs under `control` (see QueryControl): it stops once the
  // scrape is abandoned and tells which page it waits for. It fills its part
  // of `inventory` when it succeeds, and adds the warnings of what it read
  // but could not use in the order they arose, also before it fails. The
  // collector runs them in the order below.

  // The zones in the order of the answer: inventory.zones.
  virtual common::Status GetAllZone(const QueryControl& control,
                                    Inventory& inventory) = 0;
  // Running and stopped virtual machines per zone id: inventory.machines.
  virtual common::Status GetZoneResource(const QueryControl& control,
                                         Inventory& inventory) = 0;
  // The six capacities per zone id: inventory.capacities. A percentage that
  // cannot be read leaves its zone's record as it was and is warned of
  // (UnreadablePercents) once the query succeeded.
  virtual common::Status GetZoneCapacity(const QueryControl& control,
                                         Inventory& inventory) = 0;
  // The name of the first primary storage pool that is up, per zone id:
  // inventory.pools.
  virtual common::Status GetZoneStoragePoolName(const QueryControl& control,
                                                Inventory& inventory) = 0;
};

// A client over a new API client for the manager at `base_url` (scheme, host,
// optional port and the API path, used exactly as given). Contacts nobody: a
// bad URL shows as the error of each query. Fails only when libcurl refuses
// an option the client sets, with a text that names the first it refused.
common::Result<std::unique_ptr<Client>> NewClient(std::string base_url,
                                                  std::string access_key,
                                                  std::string secret_key,
                                                  ClientSettings settings = {});

// A client over `api`, an API client made by the caller (over a fake
// transport, in tests).
std::unique_ptr<Client> NewClient(std::unique_ptr<ApiClient> api);

}  // namespace tovo_mg::tovo
