#include "tovo/tovo.h"

#include <atomic>
#include <charconv>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/quote.h"
#include "tovo/api_client.h"
#include "tovo/zone_fold.h"

namespace tovo_mg::tovo {
namespace {

// Parses a decimal number as the manager writes it. Nullopt with `why` set
// when the text is not one.
std::optional<double> ParseNumber(std::string_view text, std::string* why) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // from_chars takes no sign of its own besides "-", and no "0x".
  std::chars_format format = std::chars_format::general;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    format = std::chars_format::hex;
    digits.remove_prefix(2);
  }
  double value = 0;
  if (digits.empty() || digits[0] == '-' || digits[0] == '+') {
    *why = "invalid syntax";
    return std::nullopt;
  }
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value, format);
  if (ec == std::errc::result_out_of_range) {
    *why = "value out of range";
    return std::nullopt;
  }
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    *why = "invalid syntax";
    return std::nullopt;
  }
  return negative ? -value : value;
}

// A manager whose JVM runs in a comma-decimal locale writes "12,5".
std::optional<double> ParsePercent(std::string_view text, std::string* why) {
  if (std::optional<double> v = ParseNumber(text, why)) return v;
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos ||
      text.find(',', comma + 1) != std::string_view::npos ||
      text.find('.') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string dotted(text);
  dotted[comma] = '.';
  std::string ignored;
  if (std::optional<double> v = ParseNumber(dotted, &ignored)) return v;
  return std::nullopt;
}

// The manager's capacity type codes and the record of a zone each one fills;
// entries of other types are not kept. A new kind is a row here, its field
// in ZoneCapacity and its families in the collector's table.
constexpr std::pair<int64_t, Capacity ZoneCapacity::*> kCapacityKinds[] = {
    {0, &ZoneCapacity::memory},
    {1, &ZoneCapacity::cpu},
    {3, &ZoneCapacity::primary_storage},
    {5, &ZoneCapacity::public_address_pool},
    {6, &ZoneCapacity::secondary_storage},
    {90, &ZoneCapacity::cpu_core},
};

// The budget texts; callers put the query's prefix before them.
common::Error TooManyZones() {
  return common::Error("the answer names more than " + std::to_string(kMaxZones) +
                       " zones (the most one scrape serves)");
}

common::Error LabelTooLong(std::string_view what, std::string_view zoneid, size_t bytes) {
  return common::Error(std::string(what) + " of zone " +
                       common::Quote(zoneid.substr(0, 64)) + " has " +
                       std::to_string(bytes) + " bytes, more than the " +
                       std::to_string(kMaxLabelBytes) + " a label value may hold");
}

// One query of the zone inventory, the one path of its budgets, errors and
// warnings: its control with a stop of its own (stopped with the
// collection's, or once an answer passes a budget, so that it asks for no
// further page), the first budget passed, the prefix before each of its
// errors (the cause kept), and the inventory it fills and warns in. Lives
// for one query; not thread-safe.
class Query {
 public:
  Query(std::string_view prefix, const QueryControl& control, Inventory& inventory)
      : prefix_(prefix),
        control_(control),
        link_(control.stop, [this] { own_.request_stop(); }),
        inventory_(inventory) {
    control_.stop = own_.get_token();
  }
  const QueryControl& control() const { return control_; }

  // Where a list of this query hands back its shape when it ended
  // inconsistent; Listed files it as a warning.
  std::optional<ListShape>* shape() { return &shape_; }
  // After each list of the query, in the order they ran.
  void Listed(std::string_view command) {
    if (!shape_) return;
    Warn(InconsistentList{std::string(command), *shape_});
    shape_.reset();
  }
  void Warn(InventoryWarning warning) {
    inventory_.warnings.push_back(std::move(warning));
  }

  // Whether an answer passed a budget.
  bool over() const { return !over_.ok(); }
  // The answer passed `budget`: the query asks for nothing more and fails
  // with the first budget passed.
  void Exceed(common::Error budget) {
    if (over_.ok()) over_ = std::move(budget);
    own_.request_stop();
  }

  // The first budget passed, else the list's own error; else `value` goes
  // into the inventory's `part`.
  template <class T>
  common::Status Finish(const common::Status& listed, T value, T Inventory::*part) {
    if (!over_.ok()) return common::Error::Wrap(prefix_, over_.error());
    if (!listed.ok()) return common::Error::Wrap(prefix_, listed.error());
    inventory_.*part = std::move(value);
    return {};
  }

 private:
  const std::string_view prefix_;
  std::stop_source own_;
  QueryControl control_;
  std::stop_callback<std::function<void()>> link_;
  common::Status over_;
  std::optional<ListShape> shape_;
  Inventory& inventory_;
};

}  // namespace

common::Status ZoneCapacity::SetCapacity(const CapacityEntry& entry) {
  std::string why;
  const std::optional<double> percent = ParsePercent(entry.percentused, &why);
  if (!percent) {
    common::Error cause("parsing \"" + std::string(entry.percentused) +
                        "\" as a decimal number: " + why);
    return common::Error::Wrap(
        "error zone " + std::string(entry.zoneid) + " parsing percent used capacity: ",
        std::move(cause));
  }
  for (const auto& [type, field] : kCapacityKinds) {
    if (type != entry.type) continue;
    this->*field = Capacity{static_cast<double>(entry.capacityused),
                            static_cast<double>(entry.capacitytotal), *percent};
    break;
  }
  return {};
}

namespace {

// The zone inventory's four queries, asked of the manager through the API
// client. Owned by whoever made it; safe from several threads, as the API
// client underneath is.
class ManagerInventory final : public Client {
 public:
  explicit ManagerInventory(std::unique_ptr<ApiClient> cli) : cli_(std::move(cli)) {}

  common::Status GetAllZone(const QueryControl& control, Inventory& inventory) override;
  common::Status GetZoneResource(const QueryControl& control,
                                 Inventory& inventory) override;
  common::Status GetZoneCapacity(const QueryControl& control,
                                 Inventory& inventory) override;
  common::Status GetZoneStoragePoolName(const QueryControl& control,
                                        Inventory& inventory) override;

 private:
  const std::unique_ptr<ApiClient> cli_;
  // The machine ids the last listing of the machines held: the next one
  // makes room for as many at once. A hint only, so relaxed.
  std::atomic<size_t> machines_seen_{0};
};

}  // namespace

common::Status ManagerInventory::GetAllZone(const QueryControl& control,
                                            Inventory& inventory) {
  std::vector<Zone> zones;
  Query query("error listing zones: ", control, inventory);
  const Params params = {{"available", "true"}, {"showicon", "false"}};
  const common::Status st = cli_->ListZones(
      params,
      [&](const ZoneEntry& e) {
        if (query.over()) return;
        if (zones.size() >= kMaxZones) {
          query.Exceed(TooManyZones());
        } else if (e.name.size() > kMaxLabelBytes) {
          query.Exceed(LabelTooLong("the name", e.id, e.name.size()));
        } else {
          zones.push_back(Zone{std::string(e.id), std::string(e.name)});
        }
      },
      query.control(), query.shape());
  query.Listed("listZones");
  return query.Finish(st, std::move(zones), &Inventory::zones);
}

common::Status ManagerInventory::GetZoneResource(const QueryControl& control,
                                                 Inventory& inventory) {
  MachineRecords folded;
  folded.Reserve(machines_seen_.load(std::memory_order_relaxed));
  // A manager leaves the machines that projects own out of a listing without
  // a project id. With "projectid=-1" an older manager lists only those, a
  // newer one (with "listall") every machine. So the project listing comes
  // first; once it holds a machine no project owns, it is the whole list and
  // the plain listing is not asked for. A machine both listings hold counts
  // once.
  bool whole = false;
  Query query("error listing running virtual machines: ", control, inventory);
  const auto expect = [&folded](const VirtualMachineEntry& vm) { folded.Expect(vm); };
  EntrySink<VirtualMachineEntry> fold = [&](const VirtualMachineEntry& vm) {
    folded.Fold(vm);
    if (folded.overflowed()) query.Exceed(TooManyZones());
  };
  fold.ahead = expect;
  const Params params = {{"details", "tmpl"}, {"listall", "true"}, {"showicon", "false"}};
  Params projects = params;
  projects.insert_or_assign("projectid", "-1");
  folded.StartListing(0);
  EntrySink<VirtualMachineEntry> fold_projects = [&](const VirtualMachineEntry& vm) {
    if (vm.projectid.empty()) whole = true;
    fold(vm);
  };
  fold_projects.ahead = expect;
  common::Status st =
      cli_->ListVirtualMachines(projects, fold_projects, query.control(), query.shape(),
                                &folded.repeated_entries());
  query.Listed("listVirtualMachines");
  if (!st.ok() && st.error().kind() == common::ErrorKind::kRefused) {
    // A manager, or a gateway before it, that refuses the parameter: the
    // plain listing alone still counts every machine no project owns.
    query.Warn(RefusedListing{"listVirtualMachines projectid=-1", st.error()});
    folded = MachineRecords{};
    whole = false;
    st = common::Status();
  }
  if (st.ok() && !whole) {
    folded.StartListing(1);
    st = cli_->ListVirtualMachines(params, fold, query.control(), query.shape(),
                                   &folded.repeated_entries());
    query.Listed("listVirtualMachines");
  }
  if (st.ok()) machines_seen_.store(folded.ids(), std::memory_order_relaxed);
  if (st.ok() && !query.over() && folded.repeated_ids() > 0) {
    query.Warn(RepeatedIds{"listVirtualMachines", folded.repeated_ids(),
                           folded.disagreeing_ids()});
  }
  return query.Finish(st, folded.Take(), &Inventory::machines);
}

common::Status ManagerInventory::GetZoneCapacity(const QueryControl& control,
                                                 Inventory& inventory) {
  ZoneRecords<ZoneCapacity> folded;
  UnreadablePercents unreadable;
  Query query("error listing capacity: ", control, inventory);
  const Params params = {{"fetchlatest", "false"}};
  const common::Status st = cli_->ListCapacity(
      params,
      [&](const CapacityEntry& entry) {
        if (!FoldCapacity(folded, entry).ok() &&
            unreadable.count++ < UnreadablePercents::kKeptWhole) {
          unreadable.kept.push_back(
              {std::string(entry.zoneid), entry.type, std::string(entry.percentused)});
        }
        if (folded.overflowed()) query.Exceed(TooManyZones());
      },
      query.control(), query.shape());
  query.Listed("listCapacity");
  const common::Status done = query.Finish(st, folded.Take(), &Inventory::capacities);
  // Told only of a list that served: a failed one fails the scrape anyway.
  if (done.ok() && unreadable.count > 0) query.Warn(std::move(unreadable));
  return done;
}

common::Status ManagerInventory::GetZoneStoragePoolName(const QueryControl& control,
                                                        Inventory& inventory) {
  ZoneRecords<std::string> folded;
  Query query("error listing storage pools: ", control, inventory);
  const common::Status st = cli_->ListStoragePools(
      {},
      [&](const StoragePoolEntry& pool) {
        if (query.over()) return;
        // Only the path that names a zone becomes a label.
        if (pool.type == "RBD" && pool.state == "Up" &&
            pool.path.size() > kMaxLabelBytes && !folded.Has(pool.zoneid)) {
          query.Exceed(
              LabelTooLong("the storage pool path", pool.zoneid, pool.path.size()));
        } else {
          FoldPool(folded, pool);
          if (folded.overflowed()) query.Exceed(TooManyZones());
        }
      },
      query.control(), query.shape());
  query.Listed("listStoragePools");
  return query.Finish(st, folded.Take(), &Inventory::pools);
}

common::Result<std::unique_ptr<Client>> NewClient(std::string base_url,
                                                  std::string access_key,
                                                  std::string secret_key,
                                                  ClientSettings settings) {
  common::Result<std::unique_ptr<ApiClient>> cli =
      ApiClient::Make(std::move(base_url), std::move(access_key), std::move(secret_key),
                      std::move(settings));
  if (!cli.ok()) return cli.error();
  return NewClient(std::move(cli).value());
}

std::unique_ptr<Client> NewClient(std::unique_ptr<ApiClient> api) {
  return std::make_unique<ManagerInventory>(std::move(api));
}

}  // namespace tovo_mg::tovo
