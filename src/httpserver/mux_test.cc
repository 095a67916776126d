/*
 * Checks path cleaning, routing, pattern refusal and the error reply in memory, without a socket.
 * The fixture fills one ServeMux with handlers that write their own names, so the body of a
 * response shows which route was taken. Table rows run under SCOPED_TRACE, which names the failing
 * row.
 */
#include "httpserver/mux.h"

#include <gtest/gtest.h>

#include "httpserver/buffered_response.h"

namespace tovo_mg::httpserver {
namespace {

TEST(CleanPathTest, Table) {
  // The last two rows differ only in their final slash: it is kept when the input ends in one, and
  // a closing ".." does not count as one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},
      {"/", "/"},
      {"/metrics", "/metrics"},
      {"/metrics/", "/metrics/"},
      {"//metrics", "/metrics"},
      {"/a/./b", "/a/b"},
      {"/a/../metrics", "/metrics"},
      {"/../..", "/"},
      {"/a//b/", "/a/b/"},
      {"a/b", "/a/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CleanPath(in), want);
  }
}

// One routing case. For a 301, body_or_location is compared with the Location header, otherwise
// with the whole body, so the 414 row includes the newline that ReplyError adds.
struct Routed {
  std::string name;
  std::string path;
  std::string query;
  int status;
  std::string body_or_location;
};

class MuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "/" is a prefix of every rooted path, so no request in this fixture falls through to the
    // 404.
    ASSERT_TRUE(mux_.Handle("/", Named("root")).ok());
    ASSERT_TRUE(mux_.Handle("/metrics", Named("metrics")).ok());
    ASSERT_TRUE(mux_.Handle("/tree/", Named("tree")).ok());
  }
  static Handler Named(std::string name) {
    // The name is captured by value because the handler runs after Named has returned.
    return [name](ResponseWriter& w, const Request&) { w.Write(name); };
  }
  BufferedResponse Serve(const std::string& path, const std::string& query) {
    Request r;
    r.method = "GET";
    r.path = path;
    r.raw_query = query;
    BufferedResponse w;
    mux_.Serve(w, r);
    return w;
  }
  ServeMux mux_;
};

TEST_F(MuxTest, RoutesAndRedirects) {
  // In the limit rows the doubled slash forces a redirect. A slash and 8190 letters make a
  // Location of 8191 bytes, within kMaxLocation (8192); 70000 letters exceed it.
  const std::vector<Routed> cases = {
      {"exact metrics", "/metrics", "", 200, "metrics"},
      {"query plays no part", "/metrics", "x=1", 200, "metrics"},
      {"catch-all", "/favicon.ico", "", 200, "root"},
      {"trailing slash is another path", "/metrics/", "", 200, "root"},
      {"below metrics", "/metrics/x", "", 200, "root"},
      {"subtree", "/tree/a/b", "", 200, "tree"},
      {"subtree root", "/tree/", "", 200, "tree"},
      {"subtree without slash", "/tree", "", 301, "/tree/"},
      {"dot segment", "/a/../metrics", "q=1", 301, "/metrics?q=1"},
      {"double slash", "//metrics", "", 301, "/metrics"},
      {"escaped on the way out", "/a b/../c d", "", 301, "/c%20d"},
      {"redirect at the Location limit", "//" + std::string(8190, 'a'), "", 301,
       "/" + std::string(8190, 'a')},
      {"redirect past the Location limit", "//" + std::string(70000, 'a'), "", 414,
       "414 URI Too Long\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Serve(c.path, c.query);
    EXPECT_EQ(w.status(), c.status);
    if (c.status == 301) {
      EXPECT_EQ(w.headers().Get("Location"), c.body_or_location);
    } else {
      EXPECT_EQ(w.body(), c.body_or_location);
    }
  }
}

TEST(MuxHandleTest, RefusesPatternsThatCannotBeServed) {
  for (std::string p : {"", "metrics", "/metrics//x", "/a/../b", "/./m"}) {
    SCOPED_TRACE(p);
    // A fresh mux for each pattern, so a refusal cannot come from an earlier registration.
    ServeMux mux;
    EXPECT_FALSE(mux.Handle(p, nullptr).ok());
  }
  ServeMux mux;
  ASSERT_TRUE(mux.Handle("/", nullptr).ok());
  const common::Status dup = mux.Handle("/", nullptr);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().text(), "pattern \"/\" is already registered");
}

TEST(ErrorReplyTest, PlainTextWithNosniff) {
  BufferedResponse w;
  // Set beforehand to show that ReplyError replaces an earlier type: Get returns the first value,
  // so a second field added behind it would fail the check.
  w.Header().Set("Content-Type", "text/html");
  ReplyError(w, "Internal Server Error", 500);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "Internal Server Error\n");
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff");
}

}  // namespace
}  // namespace tovo_mg::httpserver
