#include "cmd/pages.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "httpserver/buffered_response.h"
#include "testing/memory_log.h"
#include "testing/temp_dir.h"

namespace cmd {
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
            "[ERR] (Forbidden lines left out) addresses=30 suppressed=35");
  EXPECT_EQ(passed_, 2);

  refuse(1000, 101);
  now += std::chrono::seconds(5);
  refuse(2000, 1);  // a refusal writes the summary before its own line
  lines = log_.Lines();
  ASSERT_EQ(lines.size(), 203u);
  EXPECT_EQ(lines[201].substr(24),
            "[ERR] (Forbidden lines left out) addresses=1 suppressed=1");
  EXPECT_EQ(lines[202].substr(24), "[ERR] (Forbidden) remoteAddress=10.0.8.0:1");
}

TEST(RefusalLogTest, WindowsPerAddress) {
  using std::chrono::milliseconds;
  RefusalLog refusals;
  const auto t0 = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  for (int i = 0; i < RefusalLog::kLinesPerSecond; ++i) {
    EXPECT_EQ(refusals.Admit("a", t0 + milliseconds(i)).line, 0u);
  }
  for (int i = 0; i < 15; ++i)
    EXPECT_FALSE(refusals.Admit("a", t0 + milliseconds(500)).line);
  EXPECT_EQ(refusals.Admit("b", t0 + milliseconds(500)).line, 0u);
  // The next window's first line carries the count; the one after does not.
  EXPECT_EQ(refusals.Admit("a", t0 + milliseconds(1000)).line, 15u);
  EXPECT_EQ(refusals.Admit("a", t0 + milliseconds(1001)).line, 0u);
  // Lines left out per address are no concern of the limit in all.
  EXPECT_FALSE(refusals.Flush(t0 + std::chrono::seconds(5)));
}

// The limit in all and the count per address side by side: a line the limit
// in all leaves out is summed in the summary, not in its address's count.
TEST(RefusalLogTest, LimitInAllBesidesPerAddress) {
  using std::chrono::milliseconds;
  RefusalLog refusals;
  const auto t0 = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  for (int i = 0; i < RefusalLog::kLinesInAll - 5; ++i) {
    ASSERT_EQ(refusals.Admit("h" + std::to_string(i), t0).line, 0u);
  }
  for (int i = 0; i < 12; ++i) refusals.Admit("a", t0);  // 5 written, 7 left out
  EXPECT_FALSE(refusals.Admit("b", t0).summary);
  EXPECT_FALSE(refusals.Admit("b", t0).line);
  EXPECT_FALSE(refusals.Flush(t0 + milliseconds(999)));
  auto summary = refusals.Flush(t0 + milliseconds(1000));
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->suppressed, 7u + 2u);
  EXPECT_EQ(summary->addresses, 2u);
  EXPECT_FALSE(refusals.Flush(t0 + milliseconds(1000)));  // said once
  EXPECT_EQ(refusals.Admit("a", t0 + milliseconds(1000)).line, 0u);
  EXPECT_EQ(refusals.Admit("b", t0 + milliseconds(1000)).line, 0u);
}

// Many addresses cannot grow the table past its bound; stale windows make
// room, and with none stale lines go out without a count per address, still
// under the limit in all.
TEST(RefusalLogTest, TableStaysBounded) {
  using std::chrono::milliseconds;
  RefusalLog refusals;
  const auto t0 = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  ASSERT_EQ(refusals.Admit("first", t0).line, 0u);
  for (size_t i = 0; i + 1 < RefusalLog::kMaxAddresses; ++i) {
    refusals.Admit("h" + std::to_string(i), t0 + milliseconds(900));
  }
  // The table is full; only "first" is stale and makes room.
  const auto late = refusals.Admit("late", t0 + milliseconds(1000));
  ASSERT_TRUE(late.summary);
  EXPECT_EQ(late.summary->suppressed,
            RefusalLog::kMaxAddresses - RefusalLog::kLinesInAll);
  EXPECT_EQ(late.summary->addresses, RefusalLog::kMaxAddresses - RefusalLog::kLinesInAll);
  EXPECT_EQ(late.line, 0u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(refusals.Admit("later", t0 + milliseconds(1000)).line, 0u);
  }
  EXPECT_EQ(refusals.Admit("latest", t0 + milliseconds(2500)).line, 0u);
  for (int i = 0; i < 20; ++i) refusals.Admit("latest", t0 + milliseconds(2500));
  EXPECT_EQ(refusals.Admit("latest", t0 + milliseconds(3500)).line, 11u);
}

}  // namespace
}  // namespace cmd
