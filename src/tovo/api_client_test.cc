#include "tovo/api_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "tovo/testing/peers.h"
#include "tovo/testing/simulator_process.h"

namespace tovo_mg::tovo {
namespace {

using testing::SimulatorOptions;
using testing::SimulatorProcess;
using testing::TempFile;

constexpr char kScenario[] =
    R"({"zones":[{"id":"z1","name":"one"},{"id":"z2","name":"two"}]})";

ClientSettings Quick() {
  ClientSettings s;
  s.request_timeout = std::chrono::seconds(20);
  s.connect_timeout = std::chrono::seconds(5);
  return s;
}

class ApiClientTest : public ::testing::Test {
 protected:
  void Start(SimulatorOptions options = {}) {
    if (options.generate.empty()) options.scenario_file = scenario_.path();
    options_ = options;
    auto sim = SimulatorProcess::Start(options);
    ASSERT_TRUE(sim.ok()) << sim.error().text();
    sim_ = std::move(sim.value());
  }

  std::unique_ptr<ApiClient> NewApiClient(ClientSettings settings = Quick()) {
    return MakeClient(sim_->base_url(), settings, ProxyEnvironment{});
  }

  // A client of the simulator's keys; a libcurl without one of the client's
  // options fails every test that makes one.
  std::unique_ptr<ApiClient> MakeClient(std::string base_url, ClientSettings settings,
                                        ProxyEnvironment proxies) {
    auto made = ApiClient::Make(std::move(base_url), options_.api_key,
                                options_.secret_key, settings, std::move(proxies));
    if (!made.ok()) {
      ADD_FAILURE() << made.error().text();
      std::abort();
    }
    return std::move(made).value();
  }

  // The zone ids of one listZones, or the error text.
  static std::string Zones(ApiClient& cli) {
    std::string ids;
    const common::Status st =
        cli.ListZones({}, [&ids](const ZoneEntry& e) { ids += std::string(e.id) + ","; });
    return st.ok() ? ids : "error: " + st.error().text();
  }

  std::vector<testing::SeenRequest> Seen() {
    auto seen = sim_->Requests();
    EXPECT_TRUE(seen.ok()) << seen.error().text();
    return seen.ok() ? seen.value() : std::vector<testing::SeenRequest>{};
  }

  TempFile scenario_{kScenario};
  SimulatorOptions options_;
  std::unique_ptr<SimulatorProcess> sim_;
};

TEST_F(ApiClientTest, CookiesAreSentBackAndTheConnectionReused) {
  Start();
  auto cli = NewApiClient();
  EXPECT_EQ(Zones(*cli), "z1,z2,");
  EXPECT_EQ(Zones(*cli), "z1,z2,");
  const auto seen = Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].cookie, "");
  EXPECT_EQ(seen[1].cookie.rfind("JSESSIONID=", 0), 0u) << seen[1].cookie;
  EXPECT_EQ(seen[0].peer_port, seen[1].peer_port);
}

// A manager that sets new cookies on every answer: the client keeps them
// within the bound, the newest, and still sends them back.
TEST_F(ApiClientTest, CookiesStayWithinTheBound) {
  Start(SimulatorOptions{.faults = {"cookies=20:1000"}});
  auto cli = NewApiClient();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Zones(*cli), "z1,z2,");
  // Ten answers set 200 cookies of a kilobyte.
  const std::string kept = testing::ApiClientPeer::CookieLines(*cli);
  EXPECT_LE(kept.size(), kMaxCookieBytes + 200);  // the line ends counted here
  EXPECT_GT(kept.size(), kMaxCookieBytes / 2);
  EXPECT_NE(kept.find("\tc200\t"), std::string::npos);
  EXPECT_EQ(kept.find("\tc1\t"), std::string::npos);
  EXPECT_NE(Seen().back().cookie.find("=vvvv"), std::string::npos);
}

TEST_F(ApiClientTest, AnswersAreReadHoweverTheyCome) {
  struct Case {
    const char* fault;
  };
  const std::vector<Case> cases = {{"gzip"}, {"chunked"}, {"redirect=9"}, {"redirect=1"}};
  Start();
  auto cli = NewApiClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    ASSERT_TRUE(sim_->SetFaults({c.fault}).ok());
    ASSERT_TRUE(sim_->Reset().ok());
    EXPECT_EQ(Zones(*cli), "z1,z2,");
    const auto seen = Seen();
    ASSERT_FALSE(seen.empty());
    for (const auto& r : seen) {
      EXPECT_TRUE(r.signature_ok);
      // gzip is asked for on every request.
      EXPECT_NE(r.accept_encoding.find("gzip"), std::string::npos);
    }
  }
}

TEST_F(ApiClientTest, RedirectChainOverTheLimit) {
  Start();
  auto cli = NewApiClient();
  for (const char* fault : {"redirect=10", "redirect=loop"}) {
    SCOPED_TRACE(fault);
    ASSERT_TRUE(sim_->SetFaults({fault}).ok());
    ASSERT_TRUE(sim_->Reset().ok());
    const std::string got = Zones(*cli);
    EXPECT_NE(got.find(": stopped after 10 redirects"), std::string::npos) << got;
    EXPECT_EQ(Seen().size(), 10u);
  }
}

TEST_F(ApiClientTest, SelfSignedCertificateIsRefused) {
  SimulatorOptions options;
  options.tls = true;
  Start(options);
  ASSERT_EQ(sim_->base_url().rfind("https://", 0), 0u);
  auto cli = NewApiClient();
  const std::string got = Zones(*cli);
  const std::string prefix = "error: GET " + sim_->base_url() + ": ";
  EXPECT_EQ(got.substr(0, prefix.size()), prefix) << got;
  EXPECT_NE(got.find("certificate"), std::string::npos) << got;

  // Trusted explicitly, the same server is fine: host name and chain check.
  ClientSettings trusting = Quick();
  trusting.ca_file = sim_->cert_file();
  auto trusted = NewApiClient(trusting);
  EXPECT_EQ(Zones(*trusted), "z1,z2,");

  // The certificate names 127.0.0.1 and localhost, nothing else.
  auto by_other_name =
      MakeClient("https://127.0.0.2:" + std::to_string(sim_->port()) + "/client/api",
                 trusting, ProxyEnvironment{});
  EXPECT_EQ(Zones(*by_other_name).rfind("error: ", 0), 0u);
}

TEST_F(ApiClientTest, RequestGoesThroughTheProxyWithItsQueryIntact) {
  Start();
  auto cli = MakeClient("http://manager.invalid/client/api", Quick(),
                        ProxyEnvironment{sim_->origin(), "", ""});
  EXPECT_EQ(Zones(*cli), "z1,z2,");
  const auto seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].proxied);
  EXPECT_EQ(seen[0].host, "manager.invalid");
  EXPECT_TRUE(seen[0].signature_ok);
}

TEST_F(ApiClientTest, ErrorTextsHoldNoCredentials) {
  Start();
  const std::string secret = options_.secret_key;
  struct Case {
    const char* name;
    std::string base_url;
  };
  const std::vector<Case> cases = {
      {"refused, userinfo", "http://admin:hunter2@127.0.0.1:1/client/api"},
      {"unresolvable", "http://manager.invalid/client/api"},
      {"bad scheme", "gopher://127.0.0.1:1/client/api"},
      {"malformed", "http://[::1/client/api"},
      {"no scheme", "127.0.0.1:1/client/api"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cli = MakeClient(c.base_url, Quick(), ProxyEnvironment{});
    const std::string url =
        tovo::testing::ApiClientPeer::SignedUrl(*cli, "listZones", {});
    const std::string got = Zones(*cli);
    ASSERT_EQ(got.rfind("error: GET ", 0), 0u) << got;
    EXPECT_EQ(got.find("hunter2"), std::string::npos) << got;
    EXPECT_EQ(got.find(secret), std::string::npos) << got;
    EXPECT_EQ(got.find("signature="), std::string::npos) << got;
    EXPECT_EQ(got.find("apiKey="), std::string::npos) << got;
    EXPECT_EQ(got.find(url.substr(url.rfind("signature=") + 10)), std::string::npos)
        << got;
  }
}

TEST_F(ApiClientTest, SignedUrlIsTheBaseUrlAndTheSignedQuery) {
  Start();
  auto cli = NewApiClient();
  const std::string url =
      tovo::testing::ApiClientPeer::SignedUrl(*cli, "listZones", {{"showicon", "false"}});
  const std::string query = SignCommand("listZones", {{"showicon", "false"}},
                                        options_.api_key, options_.secret_key)
                                .url_query;
  EXPECT_EQ(url, sim_->base_url() + "?" + query);
}

TEST_F(ApiClientTest, TimeLimitFailsOneCallAndTheNextStartsAfresh) {
  Start();
  ClientSettings s = Quick();
  s.request_timeout = std::chrono::milliseconds(500);
  auto cli = NewApiClient(s);
  ASSERT_TRUE(sim_->SetFaults({"delay=3*1"}).ok());
  const std::string got = Zones(*cli);
  EXPECT_EQ(got.rfind("error: GET " + sim_->base_url() + ": ", 0), 0u) << got;
  EXPECT_EQ(Zones(*cli), "z1,z2,");
}

// Callers decide on a list's failure by its kind: a refusal of the
// listing's parameters (the caller lists without them), a list dropped
// because nobody waits any more (nothing to report), and every other
// failure, which fails the scrape.
TEST_F(ApiClientTest, FailuresCarryTheKindCallersDecideOn) {
  SimulatorOptions options;
  options.generate = "zones=3,vms=4000";
  options.page_size = 5000;  // one piece, read while it arrives
  Start(options);
  auto cli = NewApiClient();
  struct Row {
    const char* name;
    std::vector<std::string> faults;
    bool stop_at_first_entry;  // while the answer arrives
    common::ErrorKind kind;
  };
  const std::vector<Row> rows = {
      {"API error 431", {"refuseprojects=431"}, false, common::ErrorKind::kRefused},
      {"a gateway's 4xx page",
       {"refuseprojects=html"},
       false,
       common::ErrorKind::kRefused},
      {"a gateway's 5xx page",
       {"refuseprojects=html502"},
       false,
       common::ErrorKind::kOther},
      {"API error 530", {"refuseprojects=530"}, false, common::ErrorKind::kOther},
      {"keys refused", {"badsig"}, false, common::ErrorKind::kOther},
      {"no answer", {"drop@listVirtualMachines"}, false, common::ErrorKind::kOther},
      {"stopped while it arrives", {}, true, common::ErrorKind::kCancelled},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(sim_->SetFaults(row.faults).ok());
    std::stop_source stop;
    QueryControl control;
    control.stop = stop.get_token();
    const common::Status st = cli->ListVirtualMachines(
        {{"listall", "true"}, {"projectid", "-1"}},
        [&](const VirtualMachineEntry&) {
          if (row.stop_at_first_entry) stop.request_stop();
        },
        control);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), row.kind) << st.error().text();
  }
}

// An exception thrown while entries are handed over (a fold that runs out
// of memory, say), inside libcurl's write callback for a list read while it
// arrives or after it for a later page, fails that list naming its cause;
// the client stays sound and the next list is read in full.
TEST_F(ApiClientTest, AnExceptionInTheSinkFailsTheListAndTheNextStartsClean) {
  struct Row {
    const char* name;
    int page_size;       // 5000: one piece, read while it arrives
    size_t throw_at;     // the entry whose handing over throws
    bool out_of_memory;  // std::bad_alloc, else std::runtime_error
    std::string error;   // in the list's error
  };
  const std::vector<Row> rows = {
      {"out of memory while it arrives", 5000, 2000, true,
       ": out of memory reading the answer"},
      {"another exception while it arrives", 5000, 2000, false,
       ": reading the answer failed: the sink broke"},
      {"out of memory on a later page", 1000, 2500, true,
       "out of memory reading the list"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SimulatorOptions options;
    options.generate = "zones=3,vms=4000";
    options.page_size = row.page_size;
    Start(options);
    auto cli = NewApiClient();
    size_t handed = 0;
    const common::Status failed =
        cli->ListVirtualMachines({{"listall", "true"}}, [&](const VirtualMachineEntry&) {
          if (++handed != row.throw_at) return;
          if (row.out_of_memory) throw std::bad_alloc();
          throw std::runtime_error("the sink broke");
        });
    ASSERT_FALSE(failed.ok());
    EXPECT_THAT(failed.error().text(), ::testing::HasSubstr(row.error));
    for (int again = 0; again < 2; ++again) {
      size_t entries = 0;
      const common::Status st = cli->ListVirtualMachines(
          {{"listall", "true"}}, [&](const VirtualMachineEntry&) { ++entries; });
      ASSERT_TRUE(st.ok()) << st.error().text();
      EXPECT_EQ(entries, 4000u);
    }
  }
}

}  // namespace
}  // namespace tovo_mg::tovo
