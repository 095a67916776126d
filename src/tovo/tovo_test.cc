#include "tovo/tovo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "tovo/testing/fake_cloud.h"
#include "tovo/testing/simulator_process.h"
#include "tovo/transport.h"

namespace tovo_mg::tovo {
namespace {

using testing::SimulatorOptions;
using testing::SimulatorProcess;
using testing::TempFile;

using testing::Capacities;
using testing::Machines;
using testing::Of;
using testing::Pools;
using testing::Zones;

// ---------------------------------------------------------------------------
// SetCapacity, without a manager

TEST(SetCapacityTest, TypeCodesPickTheField) {
  struct Row {
    int64_t type;
    Capacity ZoneCapacity::*field;  // null: the entry is ignored
  };
  const std::vector<Row> rows = {
      {0, &ZoneCapacity::memory},
      {1, &ZoneCapacity::cpu},
      {3, &ZoneCapacity::primary_storage},
      {5, &ZoneCapacity::public_address_pool},
      {6, &ZoneCapacity::secondary_storage},
      {90, &ZoneCapacity::cpu_core},
      {2, nullptr},
      {4, nullptr},
      {19, nullptr},
      {-1, nullptr},
      {91, nullptr},
  };
  const std::vector<Capacity ZoneCapacity::*> all = {&ZoneCapacity::cpu,
                                                     &ZoneCapacity::cpu_core,
                                                     &ZoneCapacity::memory,
                                                     &ZoneCapacity::primary_storage,
                                                     &ZoneCapacity::secondary_storage,
                                                     &ZoneCapacity::public_address_pool};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    ZoneCapacity zc;
    ASSERT_TRUE(zc.SetCapacity({row.type, "z", 3, 4, "75"}).ok());
    for (Capacity ZoneCapacity::*f : all) {
      const Capacity& c = zc.*f;
      if (f == row.field) {
        EXPECT_EQ(c.used, 3);
        EXPECT_EQ(c.total, 4);
        EXPECT_EQ(c.percent_used, 75);
      } else {
        EXPECT_EQ(c.used, 0);
        EXPECT_EQ(c.total, 0);
        EXPECT_EQ(c.percent_used, 0);
      }
    }
  }
}

TEST(SetCapacityTest, PercentTexts) {
  struct Row {
    const char* text;
    bool ok;
    double percent;
  };
  const std::vector<Row> rows = {
      {"75", true, 75},       {"0", true, 0},        {"12.5", true, 12.5},
      {"12,5", true, 12.5},  // a manager in a comma-decimal locale
      {"-0,25", true, -0.25}, {"+5", true, 5},       {"1e2", true, 100},
      {".5", true, 0.5},      {"100.00", true, 100}, {"Inf", true, INFINITY},
      {"", false, 0},         {"abc", false, 0},     {" 5", false, 0},
      {"5 ", false, 0},       {"5%", false, 0},      {"1,2,3", false, 0},
      {"1.234,5", false, 0},  {"1e400", false, 0},   {"--5", false, 0},
      {"+-5", false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    ZoneCapacity zc;
    zc.cpu = Capacity{1, 2, 50};
    const common::Status st = zc.SetCapacity({1, "zone-9", 3, 4, row.text});
    if (row.ok) {
      ASSERT_TRUE(st.ok()) << st.error().text();
      EXPECT_EQ(zc.cpu.percent_used, row.percent);
      EXPECT_EQ(zc.cpu.used, 3);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(
          st.error().text().rfind("error zone zone-9 parsing percent used capacity: ", 0),
          0u)
          << st.error().text();
      ASSERT_NE(st.error().cause(), nullptr);
      EXPECT_NE(st.error().text().find(st.error().cause()->text()), std::string::npos);
      // The record stays as it was.
      EXPECT_EQ(zc.cpu.used, 1);
      EXPECT_EQ(zc.cpu.total, 2);
      EXPECT_EQ(zc.cpu.percent_used, 50);
    }
  }
}

TEST(SetCapacityTest, NanIsANumber) {
  ZoneCapacity zc;
  ASSERT_TRUE(zc.SetCapacity({0, "z", 1, 0, "NaN"}).ok());
  EXPECT_TRUE(std::isnan(zc.memory.percent_used));
}

TEST(SetCapacityTest, PercentIsReadBeforeTheTypeCode) {
  ZoneCapacity zc;
  EXPECT_FALSE(zc.SetCapacity({2, "z", 1, 2, "x"}).ok());
  EXPECT_TRUE(zc.SetCapacity({2, "z", 1, 2, "5"}).ok());
}

// ---------------------------------------------------------------------------
// The four queries against the simulator

ClientSettings TestSettings() {
  ClientSettings s;
  s.request_timeout = std::chrono::seconds(20);
  s.connect_timeout = std::chrono::seconds(5);
  return s;
}

class ZoneQueriesTest : public ::testing::Test {
 protected:
  void Start(const std::string& scenario, SimulatorOptions options = {}) {
    scenario_ = std::make_unique<TempFile>(scenario);
    options.scenario_file = scenario_->path();
    options_ = options;
    auto sim = SimulatorProcess::Start(options);
    ASSERT_TRUE(sim.ok()) << sim.error().text();
    sim_ = std::move(sim.value());
  }

  std::unique_ptr<Client> NewTestClient() {
    return Made(NewClient(sim_->base_url(), options_.api_key, options_.secret_key,
                          TestSettings()));
  }

  // A libcurl without one of the client's options fails every test that
  // makes a client.
  static std::unique_ptr<Client> Made(common::Result<std::unique_ptr<Client>> made) {
    if (!made.ok()) {
      ADD_FAILURE() << made.error().text();
      std::abort();
    }
    return std::move(made).value();
  }

  std::vector<testing::SeenRequest> Seen() {
    auto seen = sim_->Requests();
    EXPECT_TRUE(seen.ok()) << seen.error().text();
    return seen.ok() ? seen.value() : std::vector<testing::SeenRequest>{};
  }

  SimulatorOptions options_;
  std::unique_ptr<TempFile> scenario_;
  std::unique_ptr<SimulatorProcess> sim_;
};

TEST_F(ZoneQueriesTest, EmptyAnswersGiveEmptyResults) {
  Start("{}");
  auto client = NewTestClient();
  auto zones = Zones(*client, {});
  ASSERT_TRUE(zones.ok()) << zones.error().text();
  EXPECT_TRUE(zones->empty());
  auto vms = Machines(*client, {});
  ASSERT_TRUE(vms.ok()) << vms.error().text();
  EXPECT_TRUE(vms->empty());
  auto caps = Capacities(*client, {});
  ASSERT_TRUE(caps.ok()) << caps.error().text();
  EXPECT_TRUE(caps->empty());
  auto pools = Pools(*client, {});
  ASSERT_TRUE(pools.ok()) << pools.error().text();
  EXPECT_TRUE(pools->empty());
}

TEST_F(ZoneQueriesTest, ZonesInTheOrderOfTheAnswerWithRepeats) {
  Start(R"({"zones":[{"id":"z2","name":"Two"},{"id":"z1","name":"One"},
                     {"id":"z2","name":"Two"},{"id":"z3","name":"Zürich \"3\""},
                     {"name":"no id"}]})");
  auto zones = Zones(*NewTestClient(), {});
  ASSERT_TRUE(zones.ok()) << zones.error().text();
  std::vector<std::pair<std::string, std::string>> got;
  for (const Zone& z : *zones) got.emplace_back(z.id, z.name);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"z2", "Two"},
      {"z1", "One"},
      {"z2", "Two"},
      {"z3", "Z\xC3\xBCrich \"3\""},
      {"", "no id"}};
  EXPECT_EQ(got, want);
}

TEST_F(ZoneQueriesTest, VirtualMachinesCountedByExactState) {
  Start(R"({"virtualmachines":[
    {"id":"a","zoneid":"zA","state":"Running","repeat":3},
    {"id":"b","zoneid":"zA","state":"Stopped","repeat":2},
    {"id":"c","zoneid":"zA","state":"Starting"},
    {"id":"d","zoneid":"zB","state":"running","repeat":2},
    {"id":"e","zoneid":"zB","state":"STOPPED"},
    {"id":"f","zoneid":"zB","state":"Error"},
    {"id":"g","zoneid":"zC","state":"Stopped"},
    {"id":"h","state":"Running"},
    {"id":"i","zoneid":"zD"}]})");
  auto vms = Machines(*NewTestClient(), {});
  ASSERT_TRUE(vms.ok()) << vms.error().text();
  struct Want {
    const char* zone;
    double running, stopped;
  };
  const std::vector<Want> want = {
      {"zA", 3, 2}, {"zB", 0, 0}, {"zC", 0, 1}, {"", 1, 0}, {"zD", 0, 0}};
  EXPECT_EQ(vms->size(), want.size());
  for (const Want& w : want) {
    SCOPED_TRACE(w.zone);
    auto it = vms->find(w.zone);
    ASSERT_NE(it, vms->end());
    EXPECT_EQ(it->second.running_vm_total, w.running);
    EXPECT_EQ(it->second.stopped_vm_total, w.stopped);
  }
}

TEST_F(ZoneQueriesTest, CapacitiesFiledByTypeCode) {
  Start(R"({"capacities":[
    {"type":0,"zoneid":"z1","capacityused":1,"capacitytotal":2,"percentused":"50"},
    {"type":1,"zoneid":"z1","capacityused":3,"capacitytotal":4,"percentused":"75"},
    {"type":3,"zoneid":"z1","capacityused":5,"capacitytotal":10,"percentused":"50"},
    {"type":5,"zoneid":"z1","capacityused":7,"capacitytotal":8,"percentused":"87.5"},
    {"type":6,"zoneid":"z1","capacityused":9,"capacitytotal":90,"percentused":"10"},
    {"type":90,"zoneid":"z1","capacityused":11,"capacitytotal":44,"percentused":"25"},
    {"type":2,"zoneid":"z1","capacityused":99,"capacitytotal":99,"percentused":"100"},
    {"type":2,"zoneid":"z2","capacityused":1,"capacitytotal":1,"percentused":"100"},
    {"zoneid":"z3","capacityused":6,"capacitytotal":8,"percentused":"75"},
    {"type":1,"zoneid":"z4","capacityused":1,"capacitytotal":8,"percentused":"12,5"},
    {"type":1,"zoneid":"z5","capacityused":2,"capacitytotal":4,"percentused":"50"},
    {"type":1,"zoneid":"z5","capacityused":3,"capacitytotal":4,"percentused":"n/a"},
    {"type":0,"zoneid":"z6","capacityused":1,"capacitytotal":4,"percentused":"25"},
    {"type":0,"zoneid":"z6","capacityused":2,"capacitytotal":4,"percentused":"50"},
    {"type":6,"zoneid":"z7","capacityused":1,"capacitytotal":4,"percentused":"?"},
    {"type":1,"zoneid":"z8","capacityused":9007199254740993,"capacitytotal":9223372036854775807,"percentused":"0"}]})");
  auto caps = Capacities(*NewTestClient(), {});
  ASSERT_TRUE(caps.ok()) << caps.error().text();
  using F = Capacity ZoneCapacity::*;
  struct Want {
    const char* zone;
    F field;
    Capacity c;
  };
  const std::vector<Want> want = {
      {"z1", &ZoneCapacity::memory, {1, 2, 50}},
      {"z1", &ZoneCapacity::cpu, {3, 4, 75}},
      {"z1", &ZoneCapacity::primary_storage, {5, 10, 50}},
      {"z1", &ZoneCapacity::public_address_pool, {7, 8, 87.5}},
      {"z1", &ZoneCapacity::secondary_storage, {9, 90, 10}},
      {"z1", &ZoneCapacity::cpu_core, {11, 44, 25}},
      // Ignored codes still make the zone's record, with zero capacities.
      {"z2", &ZoneCapacity::memory, {0, 0, 0}},
      {"z2", &ZoneCapacity::cpu, {0, 0, 0}},
      // Without a type member the code reads as 0: memory.
      {"z3", &ZoneCapacity::memory, {6, 8, 75}},
      {"z4", &ZoneCapacity::cpu, {1, 8, 12.5}},
      // An unreadable percentage leaves what an earlier entry filed.
      {"z5", &ZoneCapacity::cpu, {2, 4, 50}},
      // Of two entries with one code the last wins.
      {"z6", &ZoneCapacity::memory, {2, 4, 50}},
      {"z7", &ZoneCapacity::secondary_storage, {0, 0, 0}},
      {"z8", &ZoneCapacity::cpu, {9007199254740992.0, 9223372036854775808.0, 0}},
  };
  EXPECT_EQ(caps->size(), 8u);
  for (const Want& w : want) {
    SCOPED_TRACE(w.zone);
    auto it = caps->find(w.zone);
    ASSERT_NE(it, caps->end());
    const Capacity& c = it->second.*w.field;
    EXPECT_EQ(c.used, w.c.used);
    EXPECT_EQ(c.total, w.c.total);
    EXPECT_EQ(c.percent_used, w.c.percent_used);
  }
}

// Percentages that cannot be read are one warning of the query, in the
// order of the answer: the first few whole, every one counted, so that a
// manager that sends nothing readable cannot grow the inventory.
TEST_F(ZoneQueriesTest, UnreadablePercentsAreKeptWithinTheirBound) {
  std::string entries;
  const size_t sent = UnreadablePercents::kKeptWhole + 3;
  for (size_t i = 0; i < sent; ++i) {
    entries += std::string(i == 0 ? "" : ",") + R"({"type":1,"zoneid":"z)" +
               std::to_string(i) + R"(","percentused":"bad)" + std::to_string(i) +
               R"("})";
  }
  Start(R"({"capacities":[)" + entries + "]}");
  std::vector<InventoryWarning> warnings;
  ASSERT_TRUE(Capacities(*NewTestClient(), {}, &warnings).ok());
  const std::vector<UnreadablePercents> told = Of<UnreadablePercents>(warnings);
  ASSERT_EQ(warnings.size(), 1u);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].count, sent);
  ASSERT_EQ(told[0].kept.size(), UnreadablePercents::kKeptWhole);
  for (size_t i = 0; i < told[0].kept.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(told[0].kept[i].zoneid, "z" + std::to_string(i));
    EXPECT_EQ(told[0].kept[i].type, 1);
    EXPECT_EQ(told[0].kept[i].text, "bad" + std::to_string(i));
  }
}

TEST_F(ZoneQueriesTest, FirstPoolThatIsUpNamesTheZone) {
  Start(R"({"storagepools":[
    {"zoneid":"z1","state":"Up","type":"NetworkFilesystem","path":"/nfs"},
    {"zoneid":"z1","state":"Up","type":"RBD","path":"rbd1"},
    {"zoneid":"z2","state":"Up","type":"RBD","path":""},
    {"zoneid":"z3","state":"Up","type":"rbd","path":"lower"},
    {"zoneid":"z4","state":"Maintenance","type":"RBD","path":"m"},
    {"zoneid":"z4","state":"up","type":"RBD","path":"lower-state"},
    {"zoneid":"z5","state":"Down","type":"RBD","path":"down"},
    {"zoneid":"z5","state":"Up","type":"RBD","path":"p2"},
    {"zoneid":"z5","state":"Up","type":"RBD","path":"p3"}]})");
  auto pools = Pools(*NewTestClient(), {});
  ASSERT_TRUE(pools.ok()) << pools.error().text();
  const std::unordered_map<std::string, std::string> want = {
      {"z1", "unknown"}, {"z2", ""}, {"z3", "unknown"}, {"z5", "p2"}};
  EXPECT_EQ(*pools, want);
}

// Each query is one signed request with its parameters; the machines take
// two on a cloud without projects: the project listing first, then the
// plain one.
TEST_F(ZoneQueriesTest, EachQueryIsOneSignedRequestWithItsParameters) {
  Start("{}");
  auto client = NewTestClient();
  using Params = std::map<std::string, std::string>;
  struct Row {
    const char* command;
    std::function<common::Status()> query;
    std::vector<Params> requests;  // besides apiKey, signature
  };
  const Params machines = {{"command", "listVirtualMachines"},
                           {"details", "tmpl"},
                           {"listall", "true"},
                           {"response", "json"},
                           {"showicon", "false"}};
  Params project_machines = machines;
  project_machines["projectid"] = "-1";
  const std::vector<Row> rows = {
      {"listZones",
       [&] { return Zones(*client, {}).status(); },
       {{{"available", "true"},
         {"command", "listZones"},
         {"response", "json"},
         {"showicon", "false"}}}},
      {"listVirtualMachines",
       [&] { return Machines(*client, {}).status(); },
       {project_machines, machines}},
      {"listCapacity",
       [&] { return Capacities(*client, {}).status(); },
       {{{"command", "listCapacity"}, {"fetchlatest", "false"}, {"response", "json"}}}},
      {"listStoragePools",
       [&] { return Pools(*client, {}).status(); },
       {{{"command", "listStoragePools"}, {"response", "json"}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    ASSERT_TRUE(sim_->Reset().ok());
    const common::Status st = row.query();
    ASSERT_TRUE(st.ok()) << st.error().text();
    const auto seen = Seen();
    ASSERT_EQ(seen.size(), row.requests.size());
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_TRUE(seen[i].signature_ok);
      auto params = seen[i].params;
      EXPECT_EQ(params["apiKey"], options_.api_key);
      EXPECT_EQ(params["signature"].size(), 28u);
      params.erase("apiKey");
      params.erase("signature");
      EXPECT_EQ(params, row.requests[i]);
      // The signature is the last parameter on the wire.
      EXPECT_NE(seen[i].path.find("&signature="), std::string::npos);
      EXPECT_EQ(seen[i].path.rfind('&'), seen[i].path.find("&signature="));
    }
  }
}

// Machines that projects own, on both kinds of manager, over several pages:
// an older one lists only those with projectid=-1 (so the plain listing
// follows), a newer one every machine (so it alone is asked). Either way
// every machine is counted once and every page asked once.
TEST_F(ZoneQueriesTest, ProjectMachinesAreCountedOnBothKindsOfManager) {
  Start(R"({"virtualmachines":[
    {"id":"a","zoneid":"zA","state":"Running","repeat":400},
    {"id":"p","zoneid":"zA","state":"Running","projectid":"p1","repeat":350},
    {"id":"b","zoneid":"zB","state":"Stopped","repeat":300},
    {"id":"q","zoneid":"zB","state":"Stopped","projectid":"p2","repeat":300}]})");
  auto client = NewTestClient();
  struct Row {
    const char* fault;
    // projectid of each request in order ("" for none), and its page.
    std::vector<std::pair<std::string, std::string>> requests;
  };
  const std::vector<Row> rows = {
      {"", {{"-1", "1"}, {"-1", "2"}, {"-1", "3"}}},
      {"oldprojects@listVirtualMachines",
       {{"-1", "1"}, {"-1", "2"}, {"", "1"}, {"", "2"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    ASSERT_TRUE(sim_->SetFaults(*row.fault ? std::vector<std::string>{row.fault}
                                           : std::vector<std::string>{})
                    .ok());
    ASSERT_TRUE(sim_->Reset().ok());
    auto vms = Machines(*client, {});
    ASSERT_TRUE(vms.ok()) << vms.error().text();
    EXPECT_EQ(vms->at("zA").running_vm_total, 750);
    EXPECT_EQ(vms->at("zB").stopped_vm_total, 600);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& r : Seen()) {
      const auto project = r.params.find("projectid");
      const auto page = r.params.find("page");
      got.emplace_back(project == r.params.end() ? "" : project->second,
                       page == r.params.end() ? "1" : page->second);
    }
    EXPECT_EQ(got, row.requests);
  }
}

// A manager, or a gateway before it, that refuses the project parameter
// leaves the plain listing to count the machines, and says why; any other
// failure, a passing one of the manager included, fails the query rather
// than leave the project machines out. A machine both listings hold, or the
// same id listed twice (a UUID in either case), counts once, and the
// repeats within one listing are told.
// What a manager sends past a budget fails the query at once, with a text
// that names the budget.
TEST_F(ZoneQueriesTest, BudgetsFailTheQueryNamingThem) {
  const std::string long_name(5000, 'n');
  Start("{}");
  auto client = NewTestClient();
  struct Row {
    const char* name;
    std::string scenario;
    std::string fault;
    std::function<common::Status(Client&)> query;
    std::string error;
    size_t requests;  // at most
  };
  const auto zones = [](Client& c) { return Zones(c, {}).status(); };
  const std::vector<Row> rows = {
      {"long zone name",
       R"({"zones":[{"id":"z1","name":"one"},{"id":"z2","name":")" + long_name +
           R"("}]})",
       "", zones,
       "error listing zones: the name of zone \"z2\" has 5000 bytes, more than the 4096 "
       "a "
       "label value may hold",
       1},
      {"long pool path",
       R"({"storagepools":[{"zoneid":"z1","state":"Up","type":"RBD","path":")" +
           long_name + R"("}]})",
       "", [](Client& c) { return Pools(c, {}).status(); },
       "error listing storage pools: the storage pool path of zone \"z1\" has 5000 "
       "bytes, "
       "more than the 4096 a label value may hold",
       1},
      {"too many zones", R"({"zones":[{"id":"z","name":"n","repeat":10001}]})", "", zones,
       "error listing zones: the answer names more than 10000 zones (the most one scrape "
       "serves)",
       21},
      {"lying count", R"({"virtualmachines":[{"id":"v","zoneid":"z","repeat":600}]})",
       "count=1000000000@listVirtualMachines",
       [](Client& c) { return Machines(c, {}).status(); },
       "error listing running virtual machines: the answer's count of 1000000000 entries "
       "at 500 a page means more than 2000 pages (the budget of one list)",
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(sim_->SetScenario(row.scenario).ok());
    ASSERT_TRUE(sim_->SetFaults(row.fault.empty() ? std::vector<std::string>{}
                                                  : std::vector<std::string>{row.fault})
                    .ok());
    ASSERT_TRUE(sim_->Reset().ok());
    const common::Status st = row.query(*client);
    if (row.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().text();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text(), row.error);
      // The budget passed is the cause, behind the query's prefix.
      ASSERT_NE(st.error().cause(), nullptr);
      EXPECT_EQ(row.error.substr(row.error.find(": ") + 2), st.error().cause()->text());
    }
    EXPECT_LE(Seen().size(), row.requests);
  }
}

// The decoded bytes of a collection's answers count together: a query that
// comes when the budget is nearly spent fails as its answer arrives.
TEST_F(ZoneQueriesTest, AnswerBytesCountAgainstTheCollection) {
  Start(R"({"zones":[{"id":"z1","name":"one"}]})");
  auto client = NewTestClient();
  CollectionBudget budget;
  QueryControl control;
  control.budget = &budget;
  ASSERT_TRUE(Zones(*client, control).ok());
  const size_t one_answer = budget.answer_bytes.load();
  EXPECT_GT(one_answer, 0u);
  budget.answer_bytes = kMaxCollectionAnswerBytes - one_answer / 2;
  const auto zones = Zones(*client, control);
  ASSERT_FALSE(zones.ok());
  EXPECT_NE(
      zones.error().text().find(
          "the answers of one scrape grew past 1024 MiB together (the budget of one "
          "collection) and were dropped"),
      std::string::npos)
      << zones.error().text();
}

// After a list whose pages ran side by side, only as many connections stay
// open to the manager as the settings keep idle per host.
TEST_F(ZoneQueriesTest, IdleConnectionsAfterAPagedListStayWithinTheLimit) {
  Start(
      R"({"virtualmachines":[{"id":"v","zoneid":"z","state":"Running","repeat":5000}]})",
      SimulatorOptions{.faults = {"delay=0.2@listVirtualMachines"}});
  auto client = NewTestClient();
  auto vms = Machines(*client, {});
  ASSERT_TRUE(vms.ok()) << vms.error().text();
  // Ten pages, eight at a time after the first two: several connections.
  std::set<int> ports;
  for (const auto& r : Seen()) ports.insert(r.peer_port);
  EXPECT_GT(ports.size(), 2u);
  // Connections of this process to the simulator still established: those
  // whose remote port is the simulator's (state 01 in /proc/net/tcp).
  int open = 0;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const int port = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
      if (port == sim_->port() && state == "01") ++open;
    }
  }
  EXPECT_LE(open, TestSettings().max_idle_connections_per_host);
}

// A cloud larger than a page: a stock manager sends 500 entries and the
// total in count.
TEST_F(ZoneQueriesTest, PagesAreFetchedUntilCountEntriesAreIn) {
  Start(R"({"virtualmachines":[
    {"id":"a","zoneid":"zA","state":"Running","repeat":600},
    {"id":"b","zoneid":"zB","state":"Stopped","repeat":333},
    {"id":"c","zoneid":"zA","state":"Stopped","repeat":200},
    {"id":"d","zoneid":"zB","state":"Running","repeat":101}]})");
  auto vms = Machines(*NewTestClient(), {});
  ASSERT_TRUE(vms.ok()) << vms.error().text();
  EXPECT_EQ(vms->at("zA").running_vm_total, 600);
  EXPECT_EQ(vms->at("zA").stopped_vm_total, 200);
  EXPECT_EQ(vms->at("zB").running_vm_total, 101);
  EXPECT_EQ(vms->at("zB").stopped_vm_total, 333);
  const auto seen = Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].params.count("page"), 0u);
  EXPECT_EQ(seen[0].params.count("pagesize"), 0u);
  for (int i = 1; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(seen[i].signature_ok);
    EXPECT_EQ(seen[i].status, 200);
    EXPECT_EQ(seen[i].params.at("page"), std::to_string(i + 1));
    EXPECT_EQ(seen[i].params.at("pagesize"), "500");
  }
}

// The most requests whose spans (arrival to answer written) overlap.
size_t MostAtOnce(const std::vector<testing::SeenRequest>& seen) {
  std::vector<std::pair<double, int>> edges;
  for (const auto& r : seen) {
    edges.emplace_back(r.time, 1);
    edges.emplace_back(r.done > 0 ? r.done : r.time, -1);
  }
  std::sort(edges.begin(), edges.end());  // an end before a start at the same time
  int now = 0, most = 0;
  for (const auto& [t, d] : edges) most = std::max(most, now += d);
  return static_cast<size_t>(most);
}

// A stock manager's large cloud, 500 machines a page at a fixed delay: page
// 1, then page 2 alone, then the other 38 side by side, each asked once,
// never more than eight at once, and the counts as reading them in order.
TEST_F(ZoneQueriesTest, PagesAfterTheSecondAreFetchedSideBySide) {
  SimulatorOptions options;
  options.faults = {"delay=0.05@listVirtualMachines"};
  Start(R"({"virtualmachines":[
    {"id":"a","zoneid":"zA","state":"Running","repeat":11000},
    {"id":"b","zoneid":"zB","state":"Stopped","repeat":8999},
    {"id":"c","zoneid":"zA","state":"Error"}]})",
        options);
  auto vms = Machines(*NewTestClient(), {});
  ASSERT_TRUE(vms.ok()) << vms.error().text();
  EXPECT_EQ(vms->at("zA").running_vm_total, 11000);
  EXPECT_EQ(vms->at("zA").stopped_vm_total, 0);
  EXPECT_EQ(vms->at("zB").stopped_vm_total, 8999);
  const auto seen = Seen();
  ASSERT_EQ(seen.size(), 40u);
  std::map<std::string, int> asked;
  for (const auto& r : seen) {
    ++asked[r.params.count("page") ? r.params.at("page") : "1"];
    EXPECT_EQ(r.status, 200);
  }
  for (int p = 1; p <= 40; ++p) EXPECT_EQ(asked[std::to_string(p)], 1) << p;
  const size_t most = MostAtOnce(seen);
  EXPECT_LE(most, 8u);
  EXPECT_GE(most, 2u);
  // Pages 1 and 2 each alone.
  EXPECT_LE(seen[0].done, seen[1].time);
  for (size_t i = 2; i < seen.size(); ++i) EXPECT_LE(seen[1].done, seen[i].time);
}

// Over HTTP, once the scrape is abandoned, a list drops the pages in
// flight and leaves a manager trickling its answer, or a gzip bomb libcurl
// inflates, within moments: the body callback sees the token between the
// pieces it takes. Each row stops the scrape once the list is under way and
// then waits, bounded, for the list to end; nothing is asked after it.
TEST_F(ZoneQueriesTest, AbandonedQueriesStopAtOnce) {
  std::string vms = R"({"virtualmachines":[)";
  vms += R"({"id":"a","zoneid":"zA","state":"Running","repeat":20000}]})";
  Start(vms);
  auto client = NewTestClient();
  struct Row {
    const char* fault;
    int stop_at_page;  // stopped once this page is waited for; 0: once bytes came
  };
  const std::vector<Row> rows = {
      {"delay=0.3@listVirtualMachines", 3},
      {"trickle=30@listVirtualMachines", 0},
      // 1.5 GiB inflated, past the budget of a collection: a list that did
      // not stop would fail naming the budget instead.
      {"gzipbomb=1536@listVirtualMachines", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    ASSERT_TRUE(sim_->SetFaults({row.fault}).ok());
    ASSERT_TRUE(sim_->Reset().ok());
    std::stop_source gone;
    std::mutex mu;
    std::vector<int> pages_told;
    CollectionBudget budget;
    QueryControl control;
    control.stop = gone.get_token();
    control.budget = &budget;
    control.progress = [&](std::string_view command, int page) {
      EXPECT_EQ(command, "listVirtualMachines");
      std::lock_guard lock(mu);
      pages_told.push_back(page);
    };
    Client& lister = *client;
    auto listed =
        std::async(std::launch::async, [&] { return Machines(lister, control); });
    bool under_way = false;
    for (int i = 0; i < 6000 && !under_way; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::lock_guard lock(mu);
      under_way = row.stop_at_page > 0
                      ? !pages_told.empty() && pages_told.back() >= row.stop_at_page
                      : budget.answer_bytes.load() > 0;
    }
    gone.request_stop();
    ASSERT_TRUE(under_way);
    ASSERT_EQ(listed.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    auto result = listed.get();
    const double returned_at =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(
        result.error().text(),
        "error listing running virtual machines: the scrape was abandoned after its "
        "time limit: its requests were dropped");
    EXPECT_EQ(result.error().kind(), common::ErrorKind::kCancelled);
    ASSERT_FALSE(pages_told.empty());
    EXPECT_EQ(pages_told[0], 1);
    EXPECT_TRUE(std::is_sorted(pages_told.begin(), pages_told.end()));
    // Nothing asked once the query had returned, and not every page.
    const auto seen = Seen();
    for (const auto& r : seen) EXPECT_LT(r.time, returned_at);
    EXPECT_LT(seen.size(), 40u);
  }
  // The next query starts afresh.
  ASSERT_TRUE(sim_->SetFaults({}).ok());
  auto again = Machines(*client, {});
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->at("zA").running_vm_total, 20000);
}

TEST_F(ZoneQueriesTest, FailuresCarryThePrefixesAndNoCredentials) {
  Start(R"({"zones":[{"id":"z","name":"n"}],
            "virtualmachines":[{"id":"v","zoneid":"z","state":"Running","repeat":3}],
            "capacities":[{"type":1,"zoneid":"z","capacityused":1,"capacitytotal":2,"percentused":"50"}],
            "storagepools":[{"zoneid":"z","state":"Up","type":"RBD","path":"p"}]})");
  auto client = NewTestClient();
  enum Query { kZones, kVms, kCapacity, kPools };
  struct Row {
    const char* fault;
    Query query;
    std::string text;  // the start of the error text
    bool exact;
  };
  const std::string get = "GET " + sim_->base_url() + ": ";
  const std::vector<Row> rows = {
      {"error=530", kCapacity,
       "error listing capacity: CloudStack API error 530 "
       "(CSExceptionErrorCode: 4250): simulated failure of listCapacity",
       true},
      {"badsig", kZones,
       "error listing zones: CloudStack API error 401 (CSExceptionErrorCode: "
       "0): unable to verify user credentials and/or request signature",
       true},
      {"html502", kPools,
       "error listing storage pools: invalid JSON answer: invalid character "
       "'<' at offset 0",
       true},
      {"wrongtypes", kVms,
       "error listing running virtual machines: cannot decode the answer: "
       "\"virtualmachine\"[2].\"state\": expected a string, found a number",
       true},
      {"truncate", kZones, "error listing zones: invalid JSON answer: ", false},
      {"empty", kZones,
       "error listing zones: Unable to extract the raw value from:\n\n{}\n\n", true},
      {"status=201", kCapacity,
       "error listing capacity: CloudStack API error 0 (CSExceptionErrorCode: "
       "0): ",
       true},
      {"status=204", kPools,
       "error listing storage pools: invalid JSON answer: empty answer", true},
      {"drop", kZones, "error listing zones: " + get, false},
      {"dropbody", kVms, "error listing running virtual machines: " + get, false},
      {"redirect=10", kZones,
       "error listing zones: GET http://127.0.0.1:" + std::to_string(sim_->port()) +
           "/_r/1/client/api: stopped after 10 redirects",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    ASSERT_TRUE(sim_->SetFaults({row.fault}).ok());
    common::Status st;
    switch (row.query) {
      case kZones:
        st = Zones(*client, {}).status();
        break;
      case kVms:
        st = Machines(*client, {}).status();
        break;
      case kCapacity:
        st = Capacities(*client, {}).status();
        break;
      case kPools:
        st = Pools(*client, {}).status();
        break;
    }
    ASSERT_FALSE(st.ok());
    const std::string& text = st.error().text();
    if (row.exact) {
      EXPECT_EQ(text, row.text);
    } else {
      EXPECT_EQ(text.substr(0, row.text.size()), row.text) << text;
      EXPECT_GT(text.size(), row.text.size()) << "no cause";
    }
    // Every query keeps the cause behind its prefix.
    ASSERT_NE(st.error().cause(), nullptr);
    EXPECT_EQ(text.substr(text.size() - st.error().cause()->text().size()),
              st.error().cause()->text());
    EXPECT_EQ(text.find(options_.secret_key), std::string::npos);
    EXPECT_EQ(text.find("signature="), std::string::npos);
    EXPECT_EQ(text.find("apiKey="), std::string::npos);
    EXPECT_EQ(text.find(options_.api_key), std::string::npos);
  }
  // The next call starts afresh.
  ASSERT_TRUE(sim_->SetFaults({}).ok());
  EXPECT_TRUE(Zones(*client, {}).ok());
}

TEST_F(ZoneQueriesTest, RefusedConnection) {
  Start("{}");
  const std::string url = sim_->base_url();
  sim_.reset();  // nobody listens on the port now
  auto client = Made(NewClient(url, "key", "secret-secret-secret", TestSettings()));
  auto zones = Zones(*client, {});
  ASSERT_FALSE(zones.ok());
  const std::string prefix = "error listing zones: GET " + url + ": ";
  EXPECT_EQ(zones.error().text().substr(0, prefix.size()), prefix);
  EXPECT_NE(zones.error().text().find("onnect"), std::string::npos)
      << zones.error().text();
  ASSERT_NE(zones.error().cause(), nullptr);
  EXPECT_EQ("error listing zones: " + zones.error().cause()->text(),
            zones.error().text());
}

TEST_F(ZoneQueriesTest, WrongSecretIsABadSignature) {
  Start("{}");
  auto client = Made(NewClient(sim_->base_url(), options_.api_key, "not-the-secret-key",
                               TestSettings()));
  auto vms = Machines(*client, {});
  ASSERT_FALSE(vms.ok());
  EXPECT_EQ(vms.error().text(),
            "error listing running virtual machines: CloudStack API error 401 "
            "(CSExceptionErrorCode: 0): unable to verify user credentials "
            "and/or request signature");
  const auto seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].signature_ok);
}

TEST_F(ZoneQueriesTest, InvalidUtf8IsRepaired) {
  SimulatorOptions options;
  options.faults = {"badutf8@listZones"};
  Start(R"({"zones":[{"id":"z1","name":"Frankfurt"}]})", options);
  auto zones = Zones(*NewTestClient(), {});
  ASSERT_TRUE(zones.ok()) << zones.error().text();
  ASSERT_EQ(zones->size(), 1u);
  EXPECT_EQ((*zones)[0].name,
            "\xEF\xBF\xBD\xEF\xBF\xBD"
            "Frankfurt");
}

TEST_F(ZoneQueriesTest, LargeAnswersAreReadWhileTheyArrive) {
  // About 3 MB in one answer: read in windows as it arrives, in the pieces
  // the transport gets, plain, gzip-encoded or chunked.
  const std::string pad(2000, 'p');
  const std::string scenario =
      R"({"virtualmachines":[
    {"id":"a","zoneid":"zA","state":"Running","nic":[{"id":1},{"id":2}],"pad":")" +
      pad + R"(","repeat":900},
    {"id":"b","zoneid":"zB","state":"Stopped","note":"},{","pad":")" +
      pad +
      R"(","repeat":500},
    {"id":"c","nic":[{"id":1},{"id":2}],"zoneid":"zA","state":"Stopped","repeat":97}]})";
  struct Row {
    const char* fault;
    const char* error;  // empty: the counts below
  };
  const std::vector<Row> rows = {
      {"", ""},
      {"gzip", ""},
      {"chunked", ""},
      {"badutf8", ""},
      {"wrongtypes",
       "error listing running virtual machines: cannot decode the answer: "
       "\"virtualmachine\"[1496].\"state\": expected a string, found a "
       "number"},
      {"truncate=2000000",
       "error listing running virtual machines: invalid JSON answer: "},
      // A transfer that breaks off half-way; the reader starts over after it.
      {"dropbody", "error listing running virtual machines: GET http://127.0.0.1:"},
      {"", ""},
  };
  SimulatorOptions options;
  options.page_size = 5000;
  Start(scenario, options);
  auto client = NewTestClient();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    ASSERT_TRUE(sim_->SetFaults(row.fault[0] ? std::vector<std::string>{row.fault}
                                             : std::vector<std::string>{})
                    .ok());
    auto vms = Machines(*client, {});
    if (row.error[0] != '\0') {
      ASSERT_FALSE(vms.ok());
      EXPECT_EQ(vms.error().text().substr(0, std::string(row.error).size()), row.error);
      continue;
    }
    ASSERT_TRUE(vms.ok()) << vms.error().text();
    EXPECT_EQ(vms->size(), 2u);
    EXPECT_EQ(vms->at("zA").running_vm_total, 900);
    EXPECT_EQ(vms->at("zA").stopped_vm_total, 97);
    EXPECT_EQ(vms->at("zB").stopped_vm_total, 500);
  }
}

TEST_F(ZoneQueriesTest, SafeFromSeveralThreads) {
  Start(R"({"zones":[{"id":"z1","name":"one"}],
            "virtualmachines":[{"id":"v","zoneid":"z1","state":"Running","repeat":700}],
            "capacities":[{"type":1,"zoneid":"z1","capacityused":1,"capacitytotal":2,"percentused":"50"}],
            "storagepools":[{"zoneid":"z1","state":"Up","type":"RBD","path":"p"}]})");
  auto client = NewTestClient();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        auto zones = Zones(*client, {});
        auto vms = Machines(*client, {});
        auto caps = Capacities(*client, {});
        auto pools = Pools(*client, {});
        if (!zones.ok() || zones->size() != 1 || !vms.ok() ||
            vms->at("z1").running_vm_total != 700 || !caps.ok() ||
            caps->at("z1").cpu.used != 1 || !pools.ok() || pools->at("z1") != "p") {
          ++failures;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace tovo_mg::tovo
