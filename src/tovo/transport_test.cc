/*
 * Exercises the transport over real loopback sockets: its error texts, time limits, redirect
 * limit, choice of proxy and idle sessions. Settings come from Quick(), with the limit under test
 * changed, and requests go out through Get, which gives a status or an error and fills the
 * AnswerBuffer. The peer is a SimulatorProcess, whose record of requests shows how many were
 * really sent, or a SilentListener where a handshake must hang. Failures are told apart by their
 * text, which names the URL without its query.
 */
#include "tovo/transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tovo/testing/peers.h"
#include "tovo/testing/simulator_process.h"

namespace tovo_mg::tovo {
namespace {

using testing::Get;
using testing::SimulatorOptions;
using testing::SimulatorProcess;

TEST(UrlForErrorsTest, ShowsNoQueryNorUserinfo) {
  struct Case {
    const char* url;
    const char* shown;
  };
  // The query is cut even from texts that are no valid URL, such as the host with a space or the
  // line without a scheme, since an API key may stand there. A bare host gains the path "/".
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/client/api?apiKey=k&signature=s",
       "http://127.0.0.1:8080/client/api"},
      {"https://user:pw@mgr.example/client/api?x#frag", "https://mgr.example/client/api"},
      {"http://mgr.example", "http://mgr.example/"},
      {"http://[::1]:9/x?q", "http://[::1]:9/x"},
      {"http://user:pw@bad host/x?q=1", "http://bad host/x"},
      {"not a url?apiKey=k", "not a url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(UrlForErrors(c.url), c.shown);
  }
}

// Limits wide enough that a test which shortens one of them meets that one first: a 300 ms
// handshake limit ends long before the 5 s and 20 s here.
ClientSettings Quick() {
  ClientSettings s;
  s.request_timeout = std::chrono::seconds(20);
  s.connect_timeout = std::chrono::seconds(5);
  return s;
}

// A transport as the API client makes it; a libcurl without one of its
// options fails every test that makes one.
std::unique_ptr<HttpTransport> NewTransport(ClientSettings settings,
                                            ProxyEnvironment proxies) {
  auto made = HttpTransport::Make(std::move(settings), std::move(proxies));
  // An ASSERT needs a function that returns void, so the failure is recorded by hand; abort then
  // ends the whole test program, as there is no transport to return.
  if (!made.ok()) {
    ADD_FAILURE() << made.error().text();
    std::abort();
  }
  return std::move(made).value();
}

// A listener on 127.0.0.1 that accepts connections and never says a word,
// so a TLS handshake hangs.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the address is still 0, so bind lets the kernel choose a free one and
    // getsockname reads it back into the same struct. A failed socket() leaves fd_ at -1, which
    // makes bind fail and ends here too.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(TransportTest, TlsHandshakeHasItsOwnTimeLimit) {
  SilentListener silent;  // the kernel completes the TCP handshake alone
  ClientSettings s = Quick();
  s.tls_handshake_timeout = std::chrono::milliseconds(300);
  auto transport = NewTransport(s, ProxyEnvironment{});
  AnswerBuffer body;
  const std::string url =
      "https://127.0.0.1:" + std::to_string(silent.port()) + "/client/api?x=1";
  const auto r = Get(*transport, url, body);
  ASSERT_FALSE(r.ok());
  // The whole text is compared, so running into another time limit would not pass, and the "?x=1"
  // that was sent must not appear.
  EXPECT_EQ(r.error().text(), "GET https://127.0.0.1:" + std::to_string(silent.port()) +
                                  "/client/api: TLS handshake timeout");
}

TEST(TransportTest, WholeRequestTimeLimit) {
  SimulatorOptions options;
  // The fault has to hold the answer back for longer than the 500 ms set below, or the request
  // would succeed.
  options.faults = {"delay=5"};
  auto sim = SimulatorProcess::Start(options);
  ASSERT_TRUE(sim.ok()) << sim.error().text();
  ClientSettings s = Quick();
  s.request_timeout = std::chrono::milliseconds(500);
  auto transport = NewTransport(s, ProxyEnvironment{});
  AnswerBuffer body;
  const auto r = Get(*transport, (*sim)->base_url() + "?command=listZones", body);
  ASSERT_FALSE(r.ok());
  // Searching backwards from position 0 can match only at the start, so this is a test for a
  // prefix.
  EXPECT_EQ(r.error().text().rfind("GET " + (*sim)->base_url() + ": ", 0), 0u);
  // Without its first letter the phrase matches both "Timed out" and "timed out".
  EXPECT_NE(r.error().text().find("imed out"), std::string::npos) << r.error().text();
}

// Gives each test a simulator of its own. It starts in SetUp, where a failed ASSERT keeps the test
// body from running with a null sim_.
class TransportSimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = SimulatorProcess::Start({});
    ASSERT_TRUE(sim.ok()) << sim.error().text();
    sim_ = std::move(sim.value());
  }
  std::unique_ptr<SimulatorProcess> sim_;
};

TEST_F(TransportSimulatorTest, StatusAndBodyOfTheFinalAnswer) {
  auto transport = NewTransport(Quick(), ProxyEnvironment{});
  AnswerBuffer body;
  auto r = Get(*transport, sim_->origin() + "/_control/health", body);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value(), 200);
  EXPECT_EQ(body.view(), "ok\n");
  // A 404 is an answer and not an error. The buffer is used again on purpose: the view must hold
  // the second body alone, with nothing left of "ok\n".
  r = Get(*transport, sim_->origin() + "/nowhere", body);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value(), 404);
  EXPECT_EQ(body.view(), "no such path /nowhere\n");
}

TEST_F(TransportSimulatorTest, RedirectsUpToTheRequestLimit) {
  struct Case {
    int max_requests;
    int redirects;
    bool ok;
  };
  // The first request counts towards the limit: with 10 allowed, 9 redirects make 10 requests and
  // pass, while a tenth would need an eleventh request.
  const std::vector<Case> cases = {
      {10, 0, true}, {10, 9, true}, {10, 10, false}, {3, 2, true}, {3, 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.max_requests) + " requests, " +
                 std::to_string(c.redirects) + " redirects");
    ClientSettings s = Quick();
    s.max_requests = c.max_requests;
    auto transport = NewTransport(s, ProxyEnvironment{});
    // The number of requests is checked for each case, so those of the case before must be gone.
    ASSERT_TRUE(sim_->Reset().ok());
    AnswerBuffer body;
    // The simulator answers /_r/N/... with a redirect to /_r/N-1/..., and
    // /_r/0/... with the answer itself (401 here: nothing is signed).
    const auto r = Get(*transport,
                       sim_->origin() + "/_r/" + std::to_string(c.redirects) +
                           "/client/api?command=listZones",
                       body);
    const auto seen = sim_->Requests();
    ASSERT_TRUE(seen.ok());
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r.value(), 401);
      EXPECT_EQ(seen->size(), static_cast<size_t>(c.redirects + 1));
    } else {
      ASSERT_FALSE(r.ok());
      // The number in the text is the request limit. For {3, 3} the paths /_r/3, /_r/2 and /_r/1
      // are asked, and the redirect to /_r/0 is not followed.
      EXPECT_NE(r.error().text().find(": stopped after " +
                                      std::to_string(c.max_requests) + " redirects"),
                std::string::npos)
          << r.error().text();
      EXPECT_EQ(seen->size(), static_cast<size_t>(c.max_requests));
    }
  }
}

TEST_F(TransportSimulatorTest, ProxyFromTheEnvironmentAndNoProxy) {
  // The simulator answers a proxy request as if it had come directly.
  ProxyEnvironment via_sim{sim_->origin(), "", ""};
  auto proxied = NewTransport(Quick(), via_sim);
  AnswerBuffer body;
  // Names under .invalid never resolve, so a 200 can only have come through the proxy.
  auto r = Get(*proxied, "http://manager.invalid/_control/health", body);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value(), 200);

  // The same proxy, but with the host on the no-proxy list: the request goes direct and must fail,
  // as the name has no address.
  ProxyEnvironment bypass{sim_->origin(), "", "manager.invalid"};
  auto direct = NewTransport(Quick(), bypass);
  r = Get(*direct, "http://manager.invalid/_control/health", body);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("GET http://manager.invalid/_control/health: ", 0), 0u)
      << r.error().text();

  // Loopback never goes through a proxy, not even a dead one.
  ProxyEnvironment dead{"http://127.0.0.1:1", "http://127.0.0.1:1", ""};
  auto loopback = NewTransport(Quick(), dead);
  r = Get(*loopback, sim_->origin() + "/_control/health", body);
  ASSERT_TRUE(r.ok()) << r.error().text();
}

// The client's proxy rules are the only ones: a no_proxy in the process
// environment that names the host does not make libcurl bypass the proxy the
// client chose. Make checks every option and gives a working transport.
TEST_F(TransportSimulatorTest, OnlyTheClientsOwnProxyRules) {
  // Both spellings are set because libcurl reads either one.
  setenv("no_proxy", "manager.invalid", 1);
  setenv("NO_PROXY", "manager.invalid", 1);
  auto made = HttpTransport::Make(Quick(), ProxyEnvironment{sim_->origin(), "", ""});
  ASSERT_TRUE(made.ok()) << made.error().text();
  AnswerBuffer body;
  const auto r = Get(**made, "http://manager.invalid/_control/health", body);
  // Removed before the assertions: a failed ASSERT leaves the test at once, and the variables
  // would stay set for the tests after it.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value(), 200);
}

TEST_F(TransportSimulatorTest, IdleSessionsStayWithinTheLimit) {
  auto transport = NewTransport(Quick(), ProxyEnvironment{});
  // The threads share this count and the transport by reference; both outlive them because of the
  // joins below.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      AnswerBuffer body;
      for (int i = 0; i < 5; ++i) {
        const auto r = Get(*transport, sim_->origin() + "/_control/health", body);
        if (!r.ok() || r.value() != 200 || body.view() != "ok\n") ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Six threads may borrow up to six sessions at once, but no more than two may stay idle
  // afterwards. At least one must stay, or nothing would be kept for reuse.
  EXPECT_GE(tovo::testing::TransportPeer::IdleSessions(*transport), 1u);
  EXPECT_LE(tovo::testing::TransportPeer::IdleSessions(*transport), 2u);
}

}  // namespace
}  // namespace tovo_mg::tovo
