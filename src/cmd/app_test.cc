/*
 * Builds the whole application in process over a temporary static directory and a fake manager
 * client, then hands requests straight to App::Serve, so no socket is opened. Build() gives either
 * an App or a StartError, and a test checks which one it holds before going on. Requests go
 * through Get(), with the peer address made up by the test. The log, the registry and the terminal
 * text belong to the fixture, so a test that builds more than once renews or empties them in
 * between.
 */
#include "cmd/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "httpserver/testing/waiting_response.h"
#include "metrics/registry.h"
#include "testing/memory_log.h"
#include "testing/temp_dir.h"
#include "tovo/testing/fake_client.h"
#include "tovo/tovo.h"

namespace tovo_mg::cmd {
namespace {

// The application over a static directory with the real pages, an
// in-memory log, a registry of its own and the one-zone manager.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* source_dir = std::getenv("TOVO_SOURCE_DIR");
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // pages.
    ASSERT_NE(source_dir, nullptr) << "run under ctest, which sets TOVO_SOURCE_DIR";
    const std::filesystem::path src = source_dir;
    for (const char* page : {"root.html", "forbidden.html", "badgateway.html"}) {
      std::filesystem::copy_file(src / "static" / page, tmp_.path() + "/" + page);
    }
    options_.mg_name = "mg";
    options_.access_key = options_.secret_key = "k";
  }
  // Handing over client_ keeps App::New from making a client out of base_url and the two keys.
  App::Built Build() {
    return App::New(options_,
                    {.log = &log_.log(),
                     .registry = registry_.get(),
                     .client = client_,
                     .static_dir = tmp_.path(),
                     .terminal = [this](std::string_view line) { terminal_ += line; }});
  }
  // Request and response are locals, so the wait must come before the return: it keeps both alive
  // for a handler that finishes after Serve has returned.
  httpserver::BufferedResponse Get(const App& app, const std::string& path,
                                   const std::string& remote) {
    httpserver::Request r;
    r.method = "GET";
    r.path = r.target = path;
    r.remote_addr = remote;
    httpserver::testing::WaitingResponse w;
    app.Serve(w, r);
    w.Wait();
    return w;
  }

  common::testing::TempDir tmp_;
  common::testing::MemoryLog log_;
  std::unique_ptr<metrics::Registry> registry_ = std::make_unique<metrics::Registry>();
  // Shared with the App, so that a test can still count the calls after the scrapes.
  std::shared_ptr<tovo::testing::FakeClient> client_ = [] {
    auto c = std::make_shared<tovo::testing::FakeClient>();
    c->zones = {{"z1", "Zone One"}};  // one zone with 3 machines running, 1 stopped
    c->vms = {{"z1", {3, 1}}};
    return c;
  }();
  Options options_;
  // Lines are appended with nothing between them; each brings its own line end.
  std::string terminal_;
};

TEST_F(AppTest, BothRoutesStandBehindTheGate) {
  auto built = Build();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<App>>(built));
  const App& app = *std::get<std::unique_ptr<App>>(built);
  struct Case {
    std::string path, remote;
    int status;
    std::string body_part;
  };
  const std::vector<Case> cases = {
      {"/", "127.0.0.1:1", 200, "/metrics"},
      {"/any/other", "127.0.0.1:1", 200, "/metrics"},
      {"/metrics", "127.0.0.1:1", 200,
       "tovo_mg_zone_resource_running_vm_total{MG=\"mg\",ZONE=\"Zone One\"} 3"},
      {"/", "10.0.0.9:2", 403, "your ip is: 10.0.0.9"},
      {"/metrics", "10.0.0.9:2", 403, "your ip is: 10.0.0.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " from " + c.remote);
    auto w = Get(app, c.path, c.remote);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_NE(w.body().find(c.body_part), std::string::npos) << w.body();
  }
  // Two of the five requests ask for /metrics and one of those is refused, which leaves one call.
  // Building the App therefore made none.
  EXPECT_EQ(client_->CallsOf("zones"), 1u);  // the refused scrape never reached it
  EXPECT_EQ(log_.Lines().size(), 2u);        // the two refusals
  EXPECT_EQ(terminal_, "");                  // a clean start says nothing
}

// Entries that are no address start as they did, each warned of on the
// terminal and in the log; only when none can match does the start stop,
// then with one message and nothing logged.
TEST_F(AppTest, AllowListEntriesThatNeverMatch) {
  const std::string warning =
      "[WRN] (--allow-addr entry never matches: not an IP address or CIDR prefix) ";
  options_.allow_addrs = {"127.0.0.1", "localhost", "", " 10.0.0.9"};
  auto built = Build();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<App>>(built));
  // Only the entry that holds a blank is quoted; the empty one shows as a bare "entry=".
  EXPECT_EQ(terminal_, warning + "entry=localhost\n" + warning + "entry=\n" + warning +
                           "entry=\" 10.0.0.9\"\n");
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 3u);
  // Compared from position 24 on, where the log line reads like the terminal line without its line
  // end.
  EXPECT_EQ(lines[0].substr(24), warning + "entry=localhost");
  EXPECT_EQ(lines[2].substr(24), warning + "entry=\" 10.0.0.9\"");
  const App& app = *std::get<std::unique_ptr<App>>(built);
  EXPECT_EQ(Get(app, "/", "127.0.0.1:1").status(), 200);
  EXPECT_EQ(Get(app, "/", "10.0.0.9:1").status(), 403);

  log_.Clear();
  terminal_.clear();
  registry_ = std::make_unique<metrics::Registry>();
  // With no usable entry the parse itself fails, and App::New returns before its warning loop, so
  // both outputs stay empty.
  options_.allow_addrs = {"localhost", ""};
  built = Build();
  ASSERT_TRUE(std::holds_alternative<StartError>(built));
  EXPECT_EQ(std::get<StartError>(built).error.text(),
            "no --allow-addr entry is an IP address or CIDR prefix: \"localhost\", \"\"");
  EXPECT_EQ(terminal_, "");
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(AppTest, StartUpFailuresSayWhereTheyAreReported) {
  struct Case {
    std::string name;
    std::function<void(Options&, const std::string& dir)> change;
    // Only the beginning of the message is compared, so a case may leave out the detail that
    // follows.
    std::string text;
    bool on_stderr;
  };
  const std::vector<Case> cases = {
      {"metrics path the multiplexer cannot serve",
       [](Options& o, const std::string&) { o.metrics_path = "metrics"; },
       "invalid --metrics-path \"metrics\": ", false},
      {"manager name the registry refuses",
       [](Options& o, const std::string&) { o.mg_name = "\xff"; }, "descriptor ", true},
      {"allow list without an entry that can match",
       [](Options& o, const std::string&) { o.allow_addrs = {"10.0.0.0/33"}; },
       "no --allow-addr entry is an IP address or CIDR prefix: \"10.0.0.0/33\"", false},
      {"missing bad-gateway page",
       [](Options&, const std::string& dir) {
         // The page stays deleted for the rest of the test. App::New reads it before anything
         // else, so a case placed after this one would fail with this error instead of its own.
         std::filesystem::remove(dir + "/badgateway.html");
       },
       "open " + tmp_.path() + "/badgateway.html: No such file or directory", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The metrics-path case fails only after the zone collector was registered, so a registry kept
    // between cases would start with that collector in it.
    registry_ = std::make_unique<metrics::Registry>();
    Options saved = options_;
    c.change(options_, tmp_.path());
    auto built = Build();
    // Restored before the assertions, so that each case changes the fixture's own options and not
    // those of the case before.
    options_ = saved;
    ASSERT_TRUE(std::holds_alternative<StartError>(built));
    const auto& err = std::get<StartError>(built);
    EXPECT_EQ(err.error.text().substr(0, c.text.size()), c.text);
    EXPECT_EQ(err.on_stderr, c.on_stderr);
  }
}

}  // namespace
}  // namespace tovo_mg::cmd
