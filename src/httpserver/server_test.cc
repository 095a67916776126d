#include "httpserver/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "httpserver/testing/server_fixture.h"

namespace tovo_mg::httpserver {
namespace {

using testing::ClosedSilently;
using testing::HeldAnswers;
using testing::OpenDescriptorCount;
using testing::RawClient;
using testing::ServerTest;

// Outsiders get a few connections per address and one answer each; a peer
// on the allow list is served whatever they hold.
TEST_F(ServerTest, OutsidersAreBoundedBeforeTheyAreRead) {
  Start(
      "127.0.0.1:0", [](ResponseWriter& w, const Request&) { w.Write("ok"); },
      [](std::string_view host) { return host == "127.0.0.1"; });
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<RawClient>(server_->port(), "127.0.0.2"));
    held.back()->Send("GET / HTTP/1.1\r\n");  // never finished
  }
  RawClient ninth(server_->port(), "127.0.0.2");
  EXPECT_EQ(ninth.ReadAnswer(), "");  // closed at once
  RawClient other(server_->port(), "127.0.0.3");
  other.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto a = other.ReadAnswer();
  EXPECT_NE(a.find("Connection: close\r\n"), std::string::npos) << "[" << a << "]";
  EXPECT_EQ(other.ReadAnswer(), "");  // one answer, then closed
  RawClient admitted(server_->port());
  admitted.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(admitted.ReadAnswer().find("ok"), std::string::npos);
  EXPECT_NE(admitted.ReadAnswer().find("ok"), std::string::npos);
  held.clear();  // places are given back on close
  for (int i = 0; i < 200; ++i) {
    RawClient again(server_->port(), "127.0.0.2");
    again.Send("GET / HTTP/1.0\r\n\r\n");
    if (again.ReadAnswer().find("ok") != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "a closed outsider's place was never given back";
}

// Unfinished requests share one budget: past it, the connection that would
// pass it gets 431; a request that arrives whole is never refused for it.
TEST_F(ServerTest, UnfinishedRequestsShareABudget) {
  ServerLimits limits;
  limits.unfinished_bytes = 256 << 10;
  Start(
      "127.0.0.1:0", [](ResponseWriter& w, const Request&) { w.Write("ok"); }, nullptr,
      limits);
  const std::string part =
      "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(100 << 10, 'a');
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<RawClient>(server_->port()));
    held.back()->Send(part);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  RawClient third(server_->port());
  third.Send(part);
  auto a = third.ReadAnswer();
  EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 431") << a.substr(0, 100);
  // Larger than what is left of the budget, but read whole: not refused.
  RawClient whole(server_->port());
  whole.Send("GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(60 << 10, 'a') +
             "\r\n\r\n");
  EXPECT_NE(whole.ReadAnswer().find("ok"), std::string::npos);
  // A held request finished gives its share back.
  held[0]->Send("\r\n\r\n");
  EXPECT_NE(held[0]->ReadAnswer().find("ok"), std::string::npos);
  RawClient fourth(server_->port());
  fourth.Send(part + "\r\n\r\n");
  EXPECT_NE(fourth.ReadAnswer().find("ok"), std::string::npos);
}

// At the cap a new connection takes the place of the one that has waited
// longest with no request in progress; one with a request in progress is
// never closed for it.
TEST_F(ServerTest, AtTheCapTheLongestIdleMakesRoom) {
  HeldAnswers held;
  ServerLimits limits;
  limits.max_connections = 4;
  limits.request_time = std::chrono::minutes(1);  // only room-making closes here
  Start(
      "127.0.0.1:0",
      [&](ResponseWriter& w, const Request& r) {
        if (r.path != "/slow") return w.Write("ok"), void();
        held.Defer(w, "slow");
      },
      nullptr, limits);
  const int port = server_->port();
  RawClient busy(port);
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(std::make_unique<RawClient>(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<std::unique_ptr<RawClient>> scrapers;  // kept open: each holds a place
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    scrapers.push_back(std::make_unique<RawClient>(port));
    scrapers.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(scrapers.back()->ReadAnswer().find("ok"), std::string::npos);
    EXPECT_TRUE(ClosedSilently(*silent[i]));  // the oldest silent one, in turn
  }
  // Each takes the place of a scraper, idle since its answer; then every
  // place holds a request in progress.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<RawClient>(port));
    slow.back()->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  RawClient late(port);
  late.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(ClosedSilently(late));
  held.Release();
  EXPECT_NE(busy.ReadAnswer().find("slow"), std::string::npos);
  for (auto& c : slow) EXPECT_NE(c->ReadAnswer().find("slow"), std::string::npos);
}

// Past the open-file limit (the rest of the process took more than its
// reserve), a waiting connection still gets in: the longest idle one makes
// room, and accepting never stalls.
TEST_F(ServerTest, OutOfDescriptorsTheLongestIdleMakesRoom) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks open descriptors (a pipe to probe memory
  // before printing a type check), which this test takes from the process.
  GTEST_SKIP() << "needs every descriptor of the process; the sanitizers use some";
#endif
  ServerLimits limits;
  limits.max_connections = 1 << 20;  // only the open-file limit bounds here
  limits.request_time = std::chrono::minutes(1);
  Start(
      "127.0.0.1:0", [](ResponseWriter& w, const Request&) { w.Write("ok"); }, nullptr,
      limits);
  const int port = server_->port();
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // Client and server share this process: 25 clients and a held place
  // leave the server 14 descriptors.
  low.rlim_cur = OpenDescriptorCount() + 40;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const int held = open("/dev/null", O_RDONLY);
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 25; ++i) silent.push_back(std::make_unique<RawClient>(port));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  close(held);  // for the scraper's own socket
  {
    RawClient scraper(port);
    ASSERT_TRUE(scraper.connected());
    scraper.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(scraper.ReadAnswer().find("ok"), std::string::npos);
  }
  silent.clear();
  setrlimit(RLIMIT_NOFILE, &old);
}

TEST(ServerListenTest, ErrorsNameTheAddress) {
  Server first("127.0.0.1:0", nullptr);
  ASSERT_TRUE(first.Listen().ok());
  const std::string taken = "127.0.0.1:" + std::to_string(first.port());
  struct Case {
    std::string addr;
    std::string want;
  };
  const std::vector<Case> cases = {
      {taken, "listen tcp " + taken + ": bind: Address already in use"},
      {"9100", "listen tcp 9100: address 9100: missing port in address"},
      {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    Server s(c.addr, nullptr);
    const common::Status st = s.Listen();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text().substr(0, c.want.size()), c.want);
  }
}

// A taken IPv6 wildcard port fails start-up as a taken IPv4 port does,
// instead of serving IPv4 alone.
TEST(ServerListenTest, TakenIPv6WildcardFails) {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) GTEST_SKIP() << "no IPv6 on this machine";
  int one = 1;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string addr = ":" + std::to_string(ntohs(a.sin6_port));
  Server s(addr, nullptr);
  const common::Status st = s.Listen();
  close(fd);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "listen tcp " + addr + ": bind: Address already in use");
}

TEST(SplitHostPortTest, Table) {
  struct Case {
    std::string in, host, port;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:80", "127.0.0.1", "80", true},
      {"[::1]:9100", "::1", "9100", true},
      {":9100", "", "9100", true},
      {"::1:80", "", "", false},
      {"[::1]", "", "", false},
      {"noport", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string host, port;
    EXPECT_EQ(SplitHostPort(c.in, &host, &port).ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

}  // namespace
}  // namespace tovo_mg::httpserver
