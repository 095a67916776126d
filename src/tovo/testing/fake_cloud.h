#pragma once

// For tests only: a cloud listed by the fake manager (fake_transport.h) the
// way a stock manager lists it, a client over it, and the inventory's parts
// as the four queries fill them. A test states its cloud as entries and its
// faults as functions of the request.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "tovo/api_client.h"
#include "tovo/testing/fake_transport.h"
#include "tovo/tovo.h"

namespace tovo_mg::tovo::testing {

// The lists of a cloud, each entry a JSON object, by their scenario names:
// "zones", "virtualmachines", "capacities", "storagepools". Machines that a
// project owns carry a non-empty "projectid": the plain listing leaves them
// out; "projectid=-1" with "listall=true" lists every machine on a newer
// manager and only the project machines on an older one.
struct FakeCloud {
  std::map<std::string, std::vector<std::string>> lists;
  size_t page_size = 500;
  bool old_projects = false;

  // The answer of a stock manager to `request`.
  FakeAnswer Answer(const FakeRequest& request) const {
    static const std::map<std::string, std::pair<std::string, std::string>> kLists = {
        {"listZones", {"zones", "zone"}},
        {"listVirtualMachines", {"virtualmachines", "virtualmachine"}},
        {"listCapacity", {"capacities", "capacity"}},
        {"listStoragePools", {"storagepools", "storagepool"}},
    };
    const auto kind = kLists.find(request.command);
    if (kind == kLists.end()) {
      FakeAnswer unknown;
      unknown.status = 432;
      unknown.body = R"({"errorresponse":{"errorcode":432}})";
      return unknown;
    }
    const auto list = lists.find(kind->second.first);
    std::vector<std::string> entries;
    if (list != lists.end()) entries = list->second;
    if (request.command == "listVirtualMachines") entries = Machines(request, entries);
    return ListPage(request, kind->second.second, entries, page_size);
  }

  // A manager answering as this cloud's, with `fault` given the first word
  // on every request: where it returns an answer, that answer is sent.
  FakeManager Manager(
      std::function<std::optional<FakeAnswer>(const FakeRequest&)> fault = {}) const {
    return [cloud = *this, fault = std::move(fault)](const FakeRequest& r) {
      if (fault) {
        if (std::optional<FakeAnswer> a = fault(r)) return *a;
      }
      return cloud.Answer(r);
    };
  }

 private:
  std::vector<std::string> Machines(const FakeRequest& request,
                                    const std::vector<std::string>& all) const {
    const std::string project = request.Param("projectid");
    const bool plain = request.params.count("projectid") == 0;
    if (project == "-1" && !old_projects && request.Param("listall") == "true")
      return all;
    std::vector<std::string> some;
    for (const std::string& e : all) {
      const bool owned = e.find("\"projectid\":\"") != std::string::npos &&
                         e.find("\"projectid\":\"\"") == std::string::npos;
      if (owned != plain) some.push_back(e);
    }
    return some;
  }
};

// `count` entries of `members` whose "id" is `id`, "-" and a number from 1.
inline std::vector<std::string> Repeat(const std::string& id, const std::string& members,
                                       size_t count) {
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t i = 1; i <= count; ++i) {
    out.push_back("{\"id\":\"" + id + "-" + std::to_string(i) + "\"," + members + "}");
  }
  return out;
}

// The entries of several lists one after another.
inline std::vector<std::string> Join(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A client over a fake manager, and the transport to see what was asked.
struct FakeManagerClient {
  std::unique_ptr<Client> client;
  FakeTransport* transport;  // owned by the client
};

inline FakeManagerClient ClientOf(FakeManager manager) {
  auto transport = std::make_unique<FakeTransport>(std::move(manager));
  FakeTransport* seen = transport.get();
  return {NewClient(ApiClient::Over(std::move(transport), "http://manager/client/api",
                                    "test-api-key", "test-secret-key-0123456789")),
          seen};
}

// The part of the inventory one query fills, or its error; and the warnings
// the query added, where asked for.
template <class T>
common::Result<T> Part(Client& client,
                       common::Status (Client::*query)(const QueryControl&, Inventory&),
                       T Inventory::*part, const QueryControl& control,
                       std::vector<InventoryWarning>* warnings) {
  Inventory inventory;
  const common::Status st = (client.*query)(control, inventory);
  if (warnings != nullptr) *warnings = std::move(inventory.warnings);
  if (!st.ok()) return st.error();
  return std::move(inventory.*part);
}

inline common::Result<std::vector<Zone>> Zones(
    Client& client, const QueryControl& control = {},
    std::vector<InventoryWarning>* warnings = nullptr) {
  return Part(client, &Client::GetAllZone, &Inventory::zones, control, warnings);
}
inline common::Result<std::unordered_map<std::string, ZoneResource>> Machines(
    Client& client, const QueryControl& control = {},
    std::vector<InventoryWarning>* warnings = nullptr) {
  return Part(client, &Client::GetZoneResource, &Inventory::machines, control, warnings);
}
inline common::Result<std::unordered_map<std::string, ZoneCapacity>> Capacities(
    Client& client, const QueryControl& control = {},
    std::vector<InventoryWarning>* warnings = nullptr) {
  return Part(client, &Client::GetZoneCapacity, &Inventory::capacities, control,
              warnings);
}
inline common::Result<std::unordered_map<std::string, std::string>> Pools(
    Client& client, const QueryControl& control = {},
    std::vector<InventoryWarning>* warnings = nullptr) {
  return Part(client, &Client::GetZoneStoragePoolName, &Inventory::pools, control,
              warnings);
}

// The warnings of one kind, in their order.
template <class W>
std::vector<W> Of(const std::vector<InventoryWarning>& warnings) {
  std::vector<W> out;
  for (const InventoryWarning& w : warnings) {
    if (const W* one = std::get_if<W>(&w)) out.push_back(*one);
  }
  return out;
}

}  // namespace tovo_mg::tovo::testing
