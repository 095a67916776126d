/*
 * Checks the text helpers of the HTTP server: splitting a request target, printing a peer's
 * address, building the head of an answer and finding what a partly sent answer still owes. The
 * table tests run the helper once per row and compare whole strings, with SCOPED_TRACE naming the
 * row in a failure. The tests share no state, so each can run alone.
 */
#include "httpserver/wire.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

namespace tovo_mg::httpserver {
namespace {

TEST(ParseTargetTest, Table) {
  struct Case {
    std::string target;
    bool ok;
    std::string path;
    std::string query;
  };
  const std::vector<Case> cases = {
      {"/metrics", true, "/metrics", ""},
      {"/a%20b?x=1&y=%41", true, "/a b", "x=1&y=%41"},  // the query stays raw
      {"/%2F%2f", true, "///", ""},
      {"/%41", true, "/A", ""},  // an escape that ends the path
      {"/p?", true, "/p", ""},
      {"/a?u=http://x/y", true, "/a", "u=http://x/y"},  // origin form
      {"http://host:9100/p?q", true, "/p", "q"},        // absolute form
      {"http://host:9100", true, "/", ""},
      {"*", true, "*", ""},
      {"", false, "", ""},
      {"metrics", false, "", ""},
      {"/%zz", false, "", ""},
      {"/%4", false, "", ""},
      {"/a%", false, "", ""},
      {"/a%?b", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Both start with junk, so a row that wants an empty query, such as "/metrics", passes only if
    // ParseTarget writes the query itself.
    std::string path = "left over", query = "left over";
    ASSERT_EQ(ParseTarget(c.target, &path, &query), c.ok);
    // What a refused target leaves in path and query is not checked; the empty strings in those
    // rows are placeholders.
    if (!c.ok) continue;
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(query, c.query);
  }
}

TEST(FormatEndpointTest, AsHandlersSeeIt) {
  namespace ip = boost::asio::ip;
  struct Case {
    std::string address;
    unsigned short port;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", 9100, "127.0.0.1:9100"},
      {"::1", 80, "[::1]:80"},
      {"2001:db8::5", 65535, "[2001:db8::5]:65535"},
      // A dual-stack socket's IPv4 peer.
      {"::ffff:10.0.0.1", 1234, "10.0.0.1:1234"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(FormatEndpoint(ip::tcp::endpoint(ip::make_address(c.address), c.port)),
              c.want);
  }
}

TEST(AnswerHeadTest, StatusLineAndFields) {
  struct Case {
    int version;
    int status;
    std::string want;
  };
  const std::vector<Case> cases = {
      {11, 200, "HTTP/1.1 200 OK\r\n"},
      {10, 404, "HTTP/1.0 404 Not Found\r\n"},
      {11, 431, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {11, 100, "HTTP/1.1 100 Continue\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string head;
    // The version is ten times the major number plus the minor: 11 prints as HTTP/1.1 and 10 as
    // HTTP/1.0.
    StartHead(head, c.version, c.status);
    EXPECT_EQ(head, c.want);
  }
  std::string head;
  StartHead(head, 11, 503);
  AddField(head, "Content-Type", "text/plain");
  // An empty value still gives a whole field, with the space after its colon. The text wanted
  // below also shows that neither helper adds the blank line that ends a head.
  AddField(head, "Retry-After", "");
  EXPECT_EQ(head,
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n"
            "Retry-After: \r\n");
}

TEST(AnswerHeadTest, BodyAllowed) {
  // HTTP gives no body to any 1xx status, nor to 204 and 304.
  for (int status : {100, 101, 199, 204, 304}) {
    EXPECT_FALSE(BodyAllowed(status)) << status;
  }
  for (int status : {200, 201, 205, 301, 400, 404, 431, 500}) {
    EXPECT_TRUE(BodyAllowed(status)) << status;
  }
}

TEST(AnswerHeadTest, DateIsTheHttpForm) {
  const std::string date = HttpDate();
  EXPECT_TRUE(std::regex_match(
      date, std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                       "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                       "[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT")))
      << date;
  // In GMT, not local time: read back, it is today's date give or take one.
  std::tm tm{};
  // strptime returns null when the text does not fit the format, and the ASSERT then stops before
  // a half-filled tm is used.
  ASSERT_NE(strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm), nullptr);
  EXPECT_LT(std::abs(std::difftime(timegm(&tm), std::time(nullptr))), 86400.0);
}

// What Rest leaves to send after `sent` bytes, as text.
std::vector<std::string> RestText(const Outgoing& out) {
  std::vector<std::string> parts;
  for (const auto& b : out.Rest()) {
    parts.emplace_back(static_cast<const char*>(b.data()), b.size());
  }
  return parts;
}

TEST(OutgoingTest, RestFollowsWhatWasSent) {
  struct Case {
    bool with_body;
    size_t sent;
    std::vector<std::string> rest;
  };
  // Head and body have four bytes each, so 6 sent uses up "HEAD" and "bo" and leaves "" and "dy".
  // A part that is used up or missing still shows as an empty string, so each row has two parts.
  const std::vector<Case> cases = {
      {true, 0, {"HEAD", "body"}}, {true, 2, {"AD", "body"}}, {true, 4, {"", "body"}},
      {true, 6, {"", "dy"}},       {true, 8, {"", ""}},       {false, 0, {"HEAD", ""}},
      {false, 3, {"D", ""}},       {false, 4, {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sent) + (c.with_body ? " with a body" : " head only"));
    Outgoing out;
    out.head = "HEAD";
    if (c.with_body) out.body = std::make_shared<const std::string>("body");
    EXPECT_EQ(out.size(), c.with_body ? 8u : 4u);
    out.sent = c.sent;
    EXPECT_EQ(RestText(out), c.rest);
  }
}

}  // namespace
}  // namespace tovo_mg::httpserver
