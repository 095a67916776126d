// The zone inventory's queries over HTTP, against the manager simulator:
// what needs a real peer (signed requests on the wire, connections kept and
// closed, budgets of received bytes, abandoned transfers, credentials kept
// out of texts, answers read while they arrive, several threads). What a
// manager answers, and its faults, are tested in-process (list_faults_test.cc
// and the *_query_test.cc files).

#include "tovo/tovo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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
using testing::Pools;
using testing::Zones;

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
