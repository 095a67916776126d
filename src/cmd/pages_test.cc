#include "cmd/pages.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "httpserver/buffered_response.h"
#include "testing/memory_log.h"
#include "testing/temp_dir.h"

namespace tovo_mg::cmd {
namespace {

// A static directory the test fills, and the gate over a handler that
// counts the requests it sees.
class PagesTest : public ::testing::Test {
 protected:
  void Page(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name) << text;
  }
  httpserver::Handler Gate(std::vector<std::string> allow,
                           std::shared_ptr<RefusalLog> refusals = nullptr) {
    auto list = AllowList::Parse(allow);
    EXPECT_TRUE(list.ok());
    if (!refusals) refusals = std::make_shared<RefusalLog>();
    return NewAccessGate(
        std::make_shared<const std::string>("<html>bad gateway</html>"),
        std::make_shared<const AllowList>(std::move(list).value()),
        [this](httpserver::ResponseWriter& w, const httpserver::Request&) {
          ++passed_;
          w.Write("inner");
        },
        log_.log(), dir_, std::move(refusals));
  }
  httpserver::BufferedResponse Get(const httpserver::Handler& h,
                                   const std::string& remote) {
    httpserver::Request r;
    r.method = "GET";
    r.path = "/";
    r.remote_addr = remote;
    httpserver::BufferedResponse w;
    h(w, r);
    w.Finish();
    return w;
  }
  common::testing::MemoryLog log_;
  common::testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  int passed_ = 0;
};

TEST_F(PagesTest, RootPageRendersOrAnswers500) {
  auto root = NewRootPage("/metrics", log_.log(), dir_);
  auto missing = Get(root, "127.0.0.1:1");
  EXPECT_EQ(missing.status(), 500);
  EXPECT_EQ(missing.body(), "Internal Server Error\n");
  EXPECT_EQ(missing.headers().Get("X-Content-Type-Options"), "nosniff");
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string path = dir_ + "/root.html";
  EXPECT_EQ(lines[0].substr(24), "[ERR] (Error parsing template \"" + path +
                                     "\") error=\"error Parsing Template \\\"" + path +
                                     "\\\",err:open " + path +
                                     ": No such file or directory\"");

  Page("root.html", "<html><a href=\"{{.MetricsPath}}\">metrics</a></html>");
  auto ok = Get(root, "127.0.0.1:1");  // added later, no restart needed
  EXPECT_EQ(ok.status(), 200);
  EXPECT_EQ(ok.body(), "<html><a href=\"/metrics\">metrics</a></html>");
  EXPECT_EQ(ok.headers().Get("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(PagesTest, GateAdmitsByTheAllowList) {
  Page("forbidden.html", "<html>{{.ForbiddenText}}</html>");
  struct Case {
    std::vector<std::string> allow;
    std::string remote;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {{"127.0.0.1"}, "127.0.0.1:5000", true},
      {{"127.0.0.1"}, "127.0.0.1:6000", true},  // the port never matters
      {{"10.0.0.1", "127.0.0.1"}, "127.0.0.1:1", true},
      {{"127.0.0.1"}, "[::1]:5000", false},
      {{"::1"}, "[::1]:5000", true},
      {{"[::1]"}, "[::1]:5000", true},
      {{"127.0.0.0/8"}, "127.9.9.9:1", true},
      {{"127.0.0.0/8"}, "10.0.0.1:1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote + " vs " + c.allow.back());
    passed_ = 0;
    auto w = Get(Gate(c.allow), c.remote);
    EXPECT_EQ(passed_, c.admitted ? 1 : 0);
    EXPECT_EQ(w.status(), c.admitted ? 200 : 403);
  }
}

TEST_F(PagesTest, AdmittedRequestIsUntouched) {
  auto w = Get(Gate({"127.0.0.1"}), "127.0.0.1:1");
  EXPECT_EQ(w.body(), "inner");
  EXPECT_EQ(w.headers().fields().size(), 1u);  // only the sniffed type
}

TEST_F(PagesTest, RefusalIs403WithForbiddenPageAndOneLogLine) {
  Page("forbidden.html", "<html>{{.ForbiddenText}}</html>");
  auto w = Get(Gate({"127.0.0.1"}), "10.1.2.3:53124");
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.body(), "<html>your ip is: 10.1.2.3</html>");
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/html; charset=utf-8");
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(24), "[ERR] (Forbidden) remoteAddress=10.1.2.3:53124");
}

TEST_F(PagesTest, BrokenForbiddenPageGivesBadGatewayPageAndTwoLines) {
  Page("forbidden.html", "<html>{{.Nope}}</html>");  // fails part-way
  auto w = Get(Gate({"127.0.0.1"}), "10.1.2.3:1");
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.body(), "<html>bad gateway</html>");  // no half page before it
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/html");
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(24), "[ERR] (Forbidden) remoteAddress=10.1.2.3:1");
  EXPECT_TRUE(lines[1].substr(24).starts_with("[ERR] (Error parsing template \"" + dir_ +
                                              "/forbidden.html\") error="));
}

TEST_F(PagesTest, UnsplittableAddressIsBadGateway) {
  auto w = Get(Gate({"127.0.0.1"}), "garbage");
  EXPECT_EQ(w.status(), 502);
  EXPECT_EQ(w.body(), "<html>bad gateway</html>");
  EXPECT_EQ(passed_, 0);
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(24),
            "[ERR] (Error Split Remote Address) error=\"address garbage: missing port "
            "in address\" remoteAddress=garbage");
}

// A refusal flood leaves at most ten lines a second per address, and the
// next line says how many were left out: nothing goes unseen.
TEST_F(PagesTest, RefusalFloodIsCountedNotWritten) {
  Page("forbidden.html", "<html>{{.ForbiddenText}}</html>");
  auto gate = Gate({"127.0.0.1"});
  for (int i = 0; i < 25; ++i) Get(gate, "10.1.2.3:" + std::to_string(1000 + i));
  Get(gate, "10.9.9.9:7");  // another address keeps its own count
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[9].substr(24), "[ERR] (Forbidden) remoteAddress=10.1.2.3:1009");
  EXPECT_EQ(lines[10].substr(24), "[ERR] (Forbidden) remoteAddress=10.9.9.9:7");
}

// Refusals from ever new addresses, one second after another: each second
// writes kLinesInAll lines at most, and the lines left out are counted in
// one summary before the first line of a later second, or when an admitted
// request comes after the second is over.
TEST_F(PagesTest, RefusalsInAllAreLimitedAndSummed) {
  Page("forbidden.html", "<html>{{.ForbiddenText}}</html>");
  auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  auto refusals = std::make_shared<RefusalLog>([&] { return now; });
  auto gate = Gate({"127.0.0.1"}, refusals);
  auto refuse = [&](int first, int count) {
    for (int i = first; i < first + count; ++i) {
      EXPECT_EQ(Get(gate, "10.0." + std::to_string(i / 250) + "." +
                              std::to_string(i % 250) + ":1")
                    .status(),
                403);
    }
  };
  auto forbidden = [&] {
    size_t n = 0;
    for (const auto& line : log_.Lines())
      n += line.find("(Forbidden)") != std::string::npos;
    return n;
  };
  refuse(0, 100);
  EXPECT_EQ(forbidden(), 100u);
  refuse(100, 30);  // 30 addresses over the limit
  refuse(100, 5);   // again 5 of them
  EXPECT_EQ(log_.Lines().size(), 100u);
  now += std::chrono::milliseconds(999);
  EXPECT_EQ(Get(gate, "127.0.0.1:1").status(), 200);  // the second is not over
  EXPECT_EQ(log_.Lines().size(), 100u);

  now += std::chrono::milliseconds(1);
  EXPECT_EQ(Get(gate, "127.0.0.1:1").status(), 200);
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 101u);
  EXPECT_EQ(lines[100].substr(24),
            "[ERR] (Forbidden lines left out) addresses=30 busiest=\"10.0.0.100=2 "
            "10.0.0.101=2 10.0.0.102=2\" suppressed=35");
  EXPECT_EQ(passed_, 2);

  // The summary was this second's first line: 99 more fit.
  refuse(1000, 101);
  now += std::chrono::seconds(5);
  refuse(2000, 1);  // a refusal writes the summary before its own line
  lines = log_.Lines();
  ASSERT_EQ(lines.size(), 202u);
  EXPECT_EQ(lines[200].substr(24),
            "[ERR] (Forbidden lines left out) addresses=2 busiest=\"10.0.4.100=1 "
            "10.0.4.99=1\" suppressed=2");
  EXPECT_EQ(lines[201].substr(24), "[ERR] (Forbidden) remoteAddress=10.0.8.0:1");
}

// A gate over a clock the test moves, and what its log holds.
class RefusalFloodTest : public PagesTest {
 protected:
  void SetUp() override { Page("forbidden.html", "<html>{{.ForbiddenText}}</html>"); }
  void Refuse(const std::string& address, int times = 1) {
    for (int i = 0; i < times; ++i) EXPECT_EQ(Get(gate_, address + ":1").status(), 403);
  }
  void Admitted() { EXPECT_EQ(Get(gate_, "127.0.0.1:1").status(), 200); }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (const auto& line : log_.Lines()) lines.push_back(line.substr(24));
    return lines;
  }
  // Refusals the lines account for: written, or counted as left out.
  static uint64_t Accounted(const std::vector<std::string>& lines) {
    uint64_t n = 0;
    for (const auto& line : lines) {
      n += line.starts_with("[ERR] (Forbidden) ");
      if (auto at = line.rfind(" suppressed="); at != std::string::npos) {
        n += std::stoull(line.substr(at + 12));
      }
    }
    return n;
  }

  std::chrono::steady_clock::time_point now_ =
      std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  std::shared_ptr<RefusalLog> refusals_ =
      std::make_shared<RefusalLog>([this] { return now_; });
  httpserver::Handler gate_ = Gate({"127.0.0.1"}, refusals_);
};

// A burst from one address that then stops: its count is written once its
// window is over, with the next request of anyone, admitted or not.
TEST_F(RefusalFloodTest, BurstThatStopsLeavesItsCount) {
  Refuse("10.1.2.3", 25);
  now_ += std::chrono::milliseconds(999);
  Admitted();
  EXPECT_EQ(Lines().size(), 10u);
  now_ += std::chrono::milliseconds(1);
  Admitted();
  Admitted();  // said once
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[9], "[ERR] (Forbidden) remoteAddress=10.1.2.3:1");
  EXPECT_EQ(lines[10],
            "[ERR] (Forbidden lines left out) remoteAddress=10.1.2.3 suppressed=15");
  // A new window for the address; nothing carried over.
  Refuse("10.1.2.3");
  EXPECT_EQ(Lines().back(), "[ERR] (Forbidden) remoteAddress=10.1.2.3:1");
}

// Addresses of one IPv6 /64 share one count.
TEST_F(RefusalFloodTest, IPv6CountsByItsSlash64) {
  for (int i = 1; i <= 25; ++i) Refuse("[2001:db8:0:7::" + std::to_string(i) + "]");
  Refuse("[2001:db8:0:8::1]");
  now_ += std::chrono::seconds(1);
  Admitted();
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[9], "[ERR] (Forbidden) remoteAddress=[2001:db8:0:7::10]:1");
  EXPECT_EQ(lines[10], "[ERR] (Forbidden) remoteAddress=[2001:db8:0:8::1]:1");
  EXPECT_EQ(
      lines[11],
      "[ERR] (Forbidden lines left out) remoteAddress=2001:db8:0:7::/64 suppressed=15");
}

// A flood from ever new addresses with an intruder that keeps trying: every
// second holds kLinesInAll lines at most, the intruder is named in each
// summary as the busiest, and every refusal is written or counted.
TEST_F(RefusalFloodTest, PersistentIntruderIsNamedInTheFlood) {
  constexpr int kSeconds = 4, kFlood = 300, kIntruderEvery = 5;
  const std::string intruder = "192.0.2.66";
  size_t before = 0;
  uint64_t refused = 0;
  for (int second = 0; second < kSeconds; ++second) {
    for (int i = 0; i < kFlood; ++i) {
      if (i % kIntruderEvery == 0) Refuse(intruder);
      Refuse("10." + std::to_string(second) + "." + std::to_string(i / 250) + "." +
             std::to_string(i % 250));
      refused += 1 + (i % kIntruderEvery == 0);
    }
    const size_t written = Lines().size() - before;
    SCOPED_TRACE(second);
    EXPECT_EQ(written, static_cast<size_t>(RefusalLog::kLinesInAll));
    before += written;
    now_ += std::chrono::seconds(1);
  }
  Admitted();
  const auto lines = Lines();
  std::vector<std::string> summaries;
  for (const auto& line : lines) {
    if (line.find("busiest=") != std::string::npos) summaries.push_back(line);
  }
  ASSERT_EQ(summaries.size(), static_cast<size_t>(kSeconds));
  for (const auto& summary : summaries) {
    EXPECT_TRUE(summary.starts_with("[ERR] (Forbidden lines left out) addresses=") &&
                summary.find("busiest=\"" + intruder + "=") != std::string::npos)
        << summary;
  }
  // The first second: the intruder's 10 lines and 8 more refusals in its
  // window, counted on a line of its own when the window ends; then the
  // second is out of room, and its next 42 refusals are summed beside those
  // of 210 flood addresses.
  EXPECT_EQ(summaries[0], "[ERR] (Forbidden lines left out) addresses=211 busiest=\"" +
                              intruder +
                              "=42 10.0.0.100=1 10.0.0.101=1\" suppressed=252");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[ERR] (Forbidden lines left out) remoteAddress=" + intruder +
                          " suppressed=8"),
            lines.end());
  EXPECT_EQ(Accounted(lines), refused);
}

// Without its page, a refusal's template error line goes with its
// "Forbidden" line or not at all, within the same limits.
TEST_F(RefusalFloodTest, MissingForbiddenPageStaysWithinTheLimits) {
  std::filesystem::remove(dir_ + "/forbidden.html");
  Refuse("10.1.2.3", 300);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 20u);
  for (size_t i = 0; i < lines.size(); i += 2) {
    EXPECT_EQ(lines[i], "[ERR] (Forbidden) remoteAddress=10.1.2.3:1");
    EXPECT_TRUE(lines[i + 1].starts_with("[ERR] (Error parsing template \""))
        << lines[i + 1];
  }
  now_ += std::chrono::seconds(1);
  for (int i = 0; i < 200; ++i) Refuse("10.2.0." + std::to_string(i));
  lines = Lines();
  // The count of the burst, then pairs while both lines fit.
  ASSERT_EQ(lines.size(), 20u + RefusalLog::kLinesInAll - 1);
  EXPECT_EQ(lines[20],
            "[ERR] (Forbidden lines left out) remoteAddress=10.1.2.3 suppressed=290");
  EXPECT_TRUE(lines[21].starts_with("[ERR] (Forbidden) remoteAddress=10.2.0.0:1"));
  EXPECT_TRUE(lines.back().starts_with("[ERR] (Error parsing template \""));
  now_ += std::chrono::seconds(1);
  Admitted();
  EXPECT_EQ(Lines().back(),
            "[ERR] (Forbidden lines left out) addresses=151 busiest=\"10.2.0.100=1 "
            "10.2.0.101=1 10.2.0.102=1\" suppressed=151");
}

TEST(RefusalLogTest, CountedAs) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2::9", "2001:db8:1:2::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"::1", "::/64"},
      {"no address", "no address"},
  };
  for (const auto& [host, counted] : cases) {
    EXPECT_EQ(RefusalLog::CountedAs(host), counted) << host;
  }
}

// The limit in all and the count per address side by side: a line the limit
// in all leaves out is summed in the summary, not in its address's count,
// and an address's count line takes room in the second it is written in.
TEST(RefusalLogTest, LimitInAllBesidesPerAddress) {
  using std::chrono::milliseconds;
  RefusalLog refusals;
  const auto t0 = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  for (int i = 0; i < RefusalLog::kLinesInAll - 5; ++i) {
    ASSERT_TRUE(refusals.Admit("h" + std::to_string(i), 1, t0).write);
  }
  int written = 0;
  for (int i = 0; i < 12; ++i) written += refusals.Admit("a", 1, t0).write;
  EXPECT_EQ(written, 5);  // 7 left out by the limit in all
  EXPECT_FALSE(refusals.Admit("b", 1, t0).write);
  EXPECT_FALSE(refusals.Admit("b", 1, t0).write);
  EXPECT_FALSE(refusals.Flush(t0 + milliseconds(999)).summary);
  auto report = refusals.Flush(t0 + milliseconds(1000));
  ASSERT_TRUE(report.summary);
  EXPECT_EQ(report.summary->suppressed, 7u + 2u);
  EXPECT_EQ(report.summary->addresses, 2u);
  ASSERT_EQ(report.summary->busiest.size(), 2u);
  EXPECT_EQ(report.summary->busiest[0].address, "a");
  EXPECT_EQ(report.summary->busiest[0].suppressed, 7u);
  EXPECT_TRUE(report.addresses.empty());  // no window owed its own count
  EXPECT_FALSE(refusals.Flush(t0 + milliseconds(1000)).summary);  // said once

  // A second whose room is taken: a window's count goes into its summary.
  const auto t1 = t0 + milliseconds(1000);
  for (int i = 0; i < 15; ++i) refusals.Admit("c", 1, t1);  // 10 written, 5 counted
  for (int i = 0; i < RefusalLog::kLinesInAll; ++i)
    refusals.Admit("d" + std::to_string(i), 1, t1 + milliseconds(500));
  report = refusals.Flush(t1 + milliseconds(1000));  // c's window ends, in a new second
  ASSERT_TRUE(report.summary);
  ASSERT_EQ(report.addresses.size(), 1u);
  EXPECT_EQ(report.addresses[0].address, "c");
  EXPECT_EQ(report.addresses[0].suppressed, 5u);
  report = refusals.Flush(t1 + milliseconds(1500));  // the d windows owe nothing
  EXPECT_FALSE(report.summary);
  EXPECT_TRUE(report.addresses.empty());
  // Two lines wanted, one left: neither is written.
  const auto t2 = t1 + milliseconds(3000);
  for (int i = 0; i < RefusalLog::kLinesInAll - 1; ++i)
    refusals.Admit("e" + std::to_string(i), 1, t2);
  EXPECT_FALSE(refusals.Admit("f", 2, t2).write);
  EXPECT_TRUE(refusals.Admit("g", 1, t2).write);
}

// Many addresses cannot switch the limit per address off: with the table
// full, the oldest window ends early, its count going into the summary.
TEST(RefusalLogTest, FullTableEvictsTheOldestWindow) {
  using std::chrono::milliseconds;
  RefusalLog refusals;
  const auto t0 = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  for (int i = 0; i < 15; ++i) refusals.Admit("first", 1, t0);  // 10 written, 5 counted
  for (size_t i = 0; i + 1 < RefusalLog::kMaxAddresses; ++i) {
    refusals.Admit("h" + std::to_string(i), 1, t0 + milliseconds(900));
  }
  // The table is full of open windows; "first" makes room, the second being
  // out of room, into the summary.
  for (int i = 0; i < 20; ++i)
    EXPECT_FALSE(refusals.Admit("late", 1, t0 + milliseconds(950)).write);
  // A new second: the table still full, the limit per address holds.
  const auto t1 = t0 + milliseconds(1000);
  int written = 0;
  RefusalLog::Verdict first_verdict;
  for (int i = 0; i < 20; ++i) {
    auto verdict = refusals.Admit("later", 1, t1);
    if (i == 0) first_verdict = verdict;
    written += verdict.write;
  }
  EXPECT_EQ(written, RefusalLog::kLinesPerSecond);
  ASSERT_TRUE(first_verdict.report.summary);
  const auto& summary = *first_verdict.report.summary;
  const uint64_t flood = RefusalLog::kMaxAddresses - 1 - (RefusalLog::kLinesInAll - 10);
  EXPECT_EQ(summary.suppressed, flood + 5 + 20);
  EXPECT_EQ(summary.addresses, flood + 2);
  ASSERT_EQ(summary.busiest.size(), RefusalLog::kBusiest);
  EXPECT_EQ(summary.busiest[0].address, "late");
  EXPECT_EQ(summary.busiest[0].suppressed, 20u);
  EXPECT_EQ(summary.busiest[1].address, "first");
  EXPECT_EQ(summary.busiest[1].suppressed, 5u);
  const auto report = refusals.Flush(t1 + milliseconds(1000));
  ASSERT_EQ(report.addresses.size(), 1u);
  EXPECT_EQ(report.addresses[0].address, "later");
  EXPECT_EQ(report.addresses[0].suppressed, 10u);
}

}  // namespace
}  // namespace tovo_mg::cmd
