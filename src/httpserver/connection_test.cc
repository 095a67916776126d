// One connection through a running server: reading, answering, deferred
// answers, hang-ups and time limits.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "httpserver/buffered_response.h"
#include "httpserver/server.h"
#include "httpserver/testing/server_fixture.h"

namespace tovo_mg::httpserver {
namespace {

using testing::AwaitServerRead;
using testing::ClosedSilently;
using testing::HeldAnswers;
using testing::kWaitLimit;
using testing::OpenDescriptorCount;
using testing::RawClient;
using testing::ServerTest;

TEST_F(ServerTest, KeepAliveSniffingAndPeerAddress) {
  Start(":0", [](ResponseWriter& w, const Request& r) {
    w.Write("<html><body>" + r.remote_addr.substr(0, r.remote_addr.find(':')) + " " +
            r.method + "</body></html>");
  });
  RawClient c(server_->port(), "127.0.0.2");
  ASSERT_TRUE(c.connected());
  // Two requests on one connection: the dual-stack socket reports the IPv4
  // peer in dotted form.
  for (int i = 0; i < 2; ++i) {
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto a = c.ReadAnswer();
    EXPECT_NE(a.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << a;
    EXPECT_NE(a.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos)
        << a;
    EXPECT_NE(a.find("<html><body>127.0.0.2 GET</body></html>"), std::string::npos) << a;
  }
}

TEST_F(ServerTest, HeadSendsLengthWithoutBody) {
  Start("127.0.0.1:0", [](ResponseWriter& w, const Request&) { w.Write("abc"); });
  RawClient c(server_->port());
  c.Send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = c.ReadAnswer(/*head=*/true);
  EXPECT_NE(head.find("Content-Length: 3\r\n"), std::string::npos) << head;
  // What follows belongs to the GET: the HEAD carried no body.
  auto get = c.ReadAnswer();
  EXPECT_EQ(get.substr(0, 12), "HTTP/1.1 200") << get;
  EXPECT_EQ(get.substr(get.size() - 3), "abc");
}

TEST_F(ServerTest, OversizedHeaderGets431AndServerGoesOn) {
  Start("127.0.0.1:0", [](ResponseWriter& w, const Request&) { w.Write("ok"); });
  {
    RawClient c(server_->port());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100000, 'a') +
           "\r\n\r\n");
    auto a = c.ReadAnswer();
    EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 431") << a.substr(0, 100);
  }
  {
    RawClient c(server_->port());
    c.Send("garbage\r\n\r\n");
    EXPECT_EQ(c.ReadAnswer().substr(0, 12), "HTTP/1.1 400");
  }
  RawClient c(server_->port());
  c.Send("GET / HTTP/1.0\r\n\r\n");
  auto a = c.ReadAnswer();
  EXPECT_NE(a.find("ok"), std::string::npos);
}

TEST_F(ServerTest, IdleConnectionsDoNotHoldUpOthers) {
  Start("127.0.0.1:0", [](ResponseWriter& w, const Request&) { w.Write("ok"); });
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<RawClient>(server_->port()));
    idle.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n");  // never finished
  }
  RawClient c(server_->port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(c.ReadAnswer().find("ok"), std::string::npos);
}

TEST_F(ServerTest, DeferredAnswersDoNotHoldUpQuickOnes) {
  HeldAnswers held;
  Start("127.0.0.1:0", [&](ResponseWriter& w, const Request& r) {
    if (r.path != "/slow") {
      w.Write(r.path);
      return;
    }
    held.Defer(w, "/slow");
  });
  // More waiting requests than there are I/O threads.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<RawClient>(server_->port()));
    slow.back()->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  RawClient quick(server_->port());
  quick.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(quick.ReadAnswer().find("/quick"), std::string::npos);
  held.Release();
  for (auto& c : slow) EXPECT_NE(c->ReadAnswer().find("/slow"), std::string::npos);
}

TEST_F(ServerTest, DeferredTimerAnswersFirst) {
  Start("127.0.0.1:0", [](ResponseWriter& w, const Request&) {
    auto pending = w.Defer();
    pending->After(std::chrono::milliseconds(20), [pending] {
      BufferedResponse a;
      a.WriteHeader(503);
      a.Write("late\n");
      pending->Answer(std::move(a));
    });
  });
  RawClient c(server_->port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto a = c.ReadAnswer();
  EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 503") << a;
  EXPECT_EQ(a.substr(a.size() - 5), "late\n");
}

TEST_F(ServerTest, AThrowingHandlerGetsThePlain500) {
  Start("127.0.0.1:0", [](ResponseWriter& w, const Request& r) {
    if (r.path == "/throw") throw std::length_error("field value too large");
    w.Write("ok");
  });
  RawClient c(server_->port());
  c.Send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto a = c.ReadAnswer();
  EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 500") << a;
  EXPECT_NE(a.find("X-Content-Type-Options: nosniff"), std::string::npos) << a;
  EXPECT_EQ(a.substr(a.size() - 22), "Internal Server Error\n");
  EXPECT_EQ(c.ReadAnswer().substr(0, 12), "HTTP/1.1 200");
}

// Requests that are malformed, over a bound or framed in a way the server
// will not guess at: each gets its status, and the server goes on.
TEST_F(ServerTest, HostileRequestsGetTheirStatus) {
  Start("127.0.0.1:0", [](ResponseWriter& w, const Request&) { w.Write("ok"); });
  std::string many_fields = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 1000; ++i) many_fields += "a: b\r\n";
  const std::string post =
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200"},
      {"a header value a 16-bit length cannot hold",
       "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(65534, 'v') + "\r\n\r\n",
       "HTTP/1.1 200"},
      {"too many fields", many_fields + "\r\n", "HTTP/1.1 431"},
      {"coding not final",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       "HTTP/1.1 400"},
      {"no chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 400"},
      {"unknown coding",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: br, chunked\r\n\r\n",
       "HTTP/1.1 501"},
      {"gzip then chunked",
       post.substr(0, post.find("chunked")) + "gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 200"},
      {"chunked body", post + "3\r\nabc\r\n0\r\nTrailer: t\r\n\r\n", "HTTP/1.1 200"},
      {"endless chunk extension", post + "1;" + std::string(1200000, 'e'),
       "HTTP/1.1 400"},
      {"chunk extensions past their bound",
       post +
           [] {
             std::string s;
             for (int i = 0; i < 20; ++i)
               s += "1;" + std::string(4000, 'e') + "\r\nx\r\n";
             return s;
           }(),
       "HTTP/1.1 400"},
      {"endless chunk-size line", post + std::string(1200000, '0'), "HTTP/1.1 400"},
      {"endless trailer", post + "0\r\nT: " + std::string(1200000, 't'), "HTTP/1.1 4"},
      {"other expectation", "GET / HTTP/1.1\r\nHost: x\r\nExpect: magic\r\n\r\n",
       "HTTP/1.1 417"},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200"},
      {"Host twice", "GET / HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"Host twice, HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nhost: b\r\n\r\n",
       "HTTP/1.1 400"},
      {"Host with a blank", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "HTTP/1.1 400"},
      {"Host with a control byte", "GET / HTTP/1.1\r\nHost: a\x01\r\n\r\n",
       "HTTP/1.1 400"},
      {"Host with a path", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", "HTTP/1.1 400"},
      {"Host with a bad port", "GET / HTTP/1.1\r\nHost: a:9x\r\n\r\n", "HTTP/1.1 400"},
      {"Host of an unclosed IP literal", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n",
       "HTTP/1.1 400"},
      {"Host with port", "GET / HTTP/1.1\r\nHost: a.example:9100\r\n\r\n",
       "HTTP/1.1 200"},
      {"Host of an IPv6 literal", "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n",
       "HTTP/1.1 200"},
      {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", "HTTP/1.1 200"},
      {"folded field", "GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n\r\n", "HTTP/1.1 400"},
      {"folded with a tab", "GET / HTTP/1.1\r\nHost: x\r\nX:\r\n\tb\r\n\r\n",
       "HTTP/1.1 400"},
      {"blank before the first field", "GET / HTTP/1.1\r\n Host: x\r\n\r\n",
       "HTTP/1.1 400"},
      {"blank line start in the body is no fold",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n\n \n ", "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_->port());
    client.Send(c.request);
    auto a = client.ReadAnswer();
    EXPECT_EQ(a.substr(0, c.want.size()), c.want) << a.substr(0, 200);
    if (c.name == "OPTIONS *") {
      EXPECT_NE(a.find("Content-Length: 0\r\n"), std::string::npos) << a;
    }
    RawClient next(server_->port());
    next.Send("GET / HTTP/1.0\r\n\r\n");
    EXPECT_NE(next.ReadAnswer().find("ok"), std::string::npos);
  }
}

// The fold may arrive in pieces: the start of the line in one read, the
// blank in the next, after the parser took the request line.
TEST_F(ServerTest, AFoldSplitAcrossReadsIsSeen) {
  Start("127.0.0.1:0", [](ResponseWriter& w, const Request&) { w.Write("ok"); });
  RawClient c(server_->port());
  c.Send("GET / HTTP/1.1\r\n");
  ASSERT_TRUE(AwaitServerRead(c));
  c.Send(" Host: x\r\n\r\n");
  EXPECT_EQ(c.ReadAnswer().substr(0, 12), "HTTP/1.1 400");
}

TEST_F(ServerTest, Http10WithTransferEncodingIsAnsweredThenClosed) {
  Start("127.0.0.1:0", [](ResponseWriter& w, const Request&) { w.Write("ok"); });
  RawClient c(server_->port());
  c.Send(
      "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
      "1\r\nx\r\n0\r\n\r\nGET / HTTP/1.0\r\n\r\n");
  auto a = c.ReadAnswer();
  EXPECT_EQ(a.substr(0, 12), "HTTP/1.0 200") << a;
  EXPECT_EQ(c.ReadAnswer(), "");  // closed; the second request is not read
}

TEST_F(ServerTest, ContinueComesBeforeTheBody) {
  Start("127.0.0.1:0", [](ResponseWriter& w, const Request&) { w.Write("ok"); });
  RawClient c(server_->port());
  c.Send(
      "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(c.ReadAnswer(/*head=*/true), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("hello");
  EXPECT_EQ(c.ReadAnswer().substr(0, 12), "HTTP/1.1 200");
  // Without a body there is nothing to continue to: the answer comes at once.
  c.Send("GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.ReadAnswer().substr(0, 12), "HTTP/1.1 200");
}

// The server knows an outsider before it reads a byte: it is answered
// without being asked for its body, and the connection closes.
TEST_F(ServerTest, NoContinueForAnOutsider) {
  Start(
      "127.0.0.1:0", [](ResponseWriter& w, const Request&) { w.Write("refused"); },
      [](std::string_view host) { return host == "127.0.0.1"; });
  RawClient c(server_->port(), "127.0.0.2");
  c.Send(
      "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  auto a = c.ReadAnswer();
  EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 200") << a;
  EXPECT_NE(a.find("Connection: close\r\n"), std::string::npos) << a;
  EXPECT_EQ(a.substr(a.size() - 7), "refused");
  EXPECT_EQ(c.ReadAnswer(), "");
}

// Admitted clients are bounded in time too, but never while the handler
// works; the limits here are shrunk to seconds. What a limit does is waited
// for, not timed: the connection closes unanswered, and never before the
// limit, as the server's clock starts no earlier than the client's. Only a
// pause between requests needs a margin, as it must outlast the request
// time and yet end within the idle time: the seconds between the two are
// far more than a busy machine adds.
TEST_F(ServerTest, TimeLimitsOfAdmittedClients) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  const auto ms_since = [](Clock::time_point t) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - t).count();
  };
  ServerLimits limits;
  limits.request_time = std::chrono::seconds(1);
  limits.idle_time = std::chrono::seconds(5);
  std::mutex mu;
  // Joined as the case ends, before the server goes: an answer must not
  // outlive it.
  std::vector<std::jthread> answering;  // guarded by mu
  Start(
      "127.0.0.1:0",
      [&](ResponseWriter& w, const Request& r) {
        if (r.path != "/slow") return w.Write("ok"), void();
        std::lock_guard lock(mu);
        answering.emplace_back([pending = w.Defer(),
                                held = limits.request_time + limits.idle_time]() mutable {
          // Past the request and idle times together, from the handler on,
          // which runs after connecting: sleeping never ends early.
          std::this_thread::sleep_for(held + milliseconds(200));
          BufferedResponse a;
          a.Write("slow");
          pending->Answer(std::move(a));
          pending.reset();
        });
      },
      nullptr, limits);
  const int port = server_->port();
  // Read last: its answer is held while the cases below run.
  RawClient slow(port);
  slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");

  struct Case {
    std::string name;
    std::function<void(RawClient&)> act;
  };
  const std::vector<Case> closed_cases = {
      {"silent after connecting", [](RawClient&) {}},
      {"a head unfinished past the request time",
       [](RawClient& c) { c.Send("GET / HTTP/1.1\r\nHost: x\r\n"); }},
      // A byte every 20 ms, its last field never ending, until the server
      // closes: no byte buys more time.
      {"a head trickling past the request time",
       [](RawClient& c) {
         const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX: ";
         const auto give_up = Clock::now() + kWaitLimit;
         for (size_t i = 0; Clock::now() < give_up; ++i) {
           if (!c.Send(std::string(1, i < head.size() ? head[i] : '1')) ||
               c.ClosedByNow()) {
             return;
           }
           std::this_thread::sleep_for(milliseconds(20));
         }
         ADD_FAILURE() << "still open after trickling for " << kWaitLimit.count() << " s";
       }},
  };
  for (const auto& c : closed_cases) {
    SCOPED_TRACE(c.name);
    const auto connecting = Clock::now();
    RawClient client(port);
    c.act(client);
    EXPECT_TRUE(ClosedSilently(client));
    EXPECT_GE(ms_since(connecting), limits.request_time.count());
  }

  // Between requests the idle time counts, not the request time; a request
  // then has the request time from its first byte, across reads.
  RawClient kept(port);
  kept.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(kept.ReadAnswer().find("ok"), std::string::npos);
  // Surely past the request time, as sleeping never ends early; the margin
  // is what is left of the idle time.
  std::this_thread::sleep_for(limits.request_time + milliseconds(500));
  kept.Send("GET / HTTP/1.1\r\n");
  ASSERT_TRUE(AwaitServerRead(kept));
  const auto last_sent = Clock::now();
  kept.Send("Host: x\r\n\r\n");
  EXPECT_NE(kept.ReadAnswer().find("ok"), std::string::npos);
  EXPECT_TRUE(ClosedSilently(kept));  // at the idle time, and not before
  EXPECT_GE(ms_since(last_sent), limits.idle_time.count());

  // No limit ran while the handler worked.
  EXPECT_NE(slow.ReadAnswer().find("slow"), std::string::npos);
}

// A client that hangs up while its answer is pending is let go at once: the
// handler is told and the descriptor is closed, long before the answer
// would have come. Bytes sent ahead are a next request, not a hang-up.
TEST_F(ServerTest, AClientGoneWhileItsAnswerIsPendingIsLetGo) {
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::shared_ptr<PendingAnswer>> waiting;  // guarded by mu
    int gone = 0;                                         // guarded by mu
    // Waits (at most a minute) for `done`, with mu held.
    bool Until(const std::function<bool()>& done) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, std::chrono::minutes(1), done);
    }
  };
  auto seen = std::make_shared<Seen>();
  Start("127.0.0.1:0", [seen](ResponseWriter& w, const Request& r) {
    if (r.path != "/slow") return w.Write("quick"), void();
    auto pending = w.Defer();
    pending->WhenGone([seen] {
      std::lock_guard lock(seen->mu);
      ++seen->gone;
      seen->cv.notify_all();
    });
    // Far past the test: only a hang-up ends the wait early.
    pending->After(std::chrono::minutes(10), [] {});
    std::lock_guard lock(seen->mu);
    seen->waiting.push_back(std::move(pending));
    seen->cv.notify_all();
  });
  const int port = server_->port();
  {
    RawClient first(port);  // once served, the server holds all it keeps open
    first.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(first.ReadAnswer().find("quick"), std::string::npos);
  }
  struct Case {
    std::string name;
    std::function<void(RawClient&)> act;
  };
  // An end of the sending side counts as a hang-up: a scraper never sends
  // one before its answer.
  const std::vector<Case> gone_cases = {
      {"hangs up", [](RawClient& c) { c.HangUp(false); }},
      {"resets", [](RawClient& c) { c.HangUp(true); }},
      {"ends its sending side", [](RawClient& c) { c.ShutdownSend(); }},
      {"hangs up after a request sent ahead",
       [](RawClient& c) {
         c.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
         c.HangUp(false);
       }},
      {"hangs up after more requests sent ahead than are read meanwhile",
       [](RawClient& c) {
         std::string ahead;
         while (ahead.size() < (100 << 10))
           ahead += "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n";
         c.Send(ahead);
         c.HangUp(false);
       }},
  };
  size_t requests = 0;
  for (const auto& c : gone_cases) {
    SCOPED_TRACE(c.name);
    const size_t open_before = OpenDescriptorCount();
    RawClient client(port);
    client.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    ++requests;
    int gone = 0;
    ASSERT_TRUE(seen->Until([&] {
      gone = seen->gone;
      return seen->waiting.size() == requests;
    }));
    c.act(client);
    EXPECT_TRUE(seen->Until([&] { return seen->gone == gone + 1; }));
    // Both ends closed, the client's own by the case or just below.
    client.HangUp(false);
    bool closed = false;
    for (int i = 0; i < 6000 && !closed; ++i) {
      closed = OpenDescriptorCount() <= open_before;
      if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(closed);
    // Nothing goes out any more.
    std::lock_guard lock(seen->mu);
    EXPECT_FALSE(seen->waiting.back()->Answer(BufferedResponse()));
  }
  // A next request sent ahead waits for the pending answer, then is served.
  RawClient ahead(port);
  ahead.Send(
      "GET /slow HTTP/1.1\r\nHost: x\r\n\r\nGET /quick HTTP/1.1\r\nHost: "
      "x\r\n\r\n");
  ASSERT_TRUE(seen->Until([&] { return seen->waiting.size() == requests + 1; }));
  ahead.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
  {
    std::lock_guard lock(seen->mu);
    BufferedResponse slow;
    slow.Write("slow");
    EXPECT_TRUE(seen->waiting.back()->Answer(std::move(slow)));
    EXPECT_EQ(seen->gone, static_cast<int>(gone_cases.size()));
  }
  EXPECT_NE(ahead.ReadAnswer().find("slow"), std::string::npos);
  EXPECT_NE(ahead.ReadAnswer().find("quick"), std::string::npos);
  EXPECT_NE(ahead.ReadAnswer().find("quick"), std::string::npos);
  std::lock_guard lock(seen->mu);
  seen->waiting.clear();
}

// A client that leaves as its deferred answer comes: the watch for a
// hang-up may see the end while the answer is being written, or just
// before, and the connection must close all the same. The race is run many
// times, reading the answer and not.
TEST_F(ServerTest, AClientThatLeavesAfterItsDeferredAnswerIsClosed) {
  // Joined before the server goes: an answer must not outlive it. A client
  // that left may be accepted and read only after the last check below; its
  // request is then answered at once, on no thread of its own.
  struct Answering {
    std::mutex mu;
    bool over = false;                 // guarded by mu
    std::vector<std::thread> threads;  // guarded by mu
  };
  auto answering = std::make_shared<Answering>();
  Start("127.0.0.1:0", [answering](ResponseWriter& w, const Request& r) {
    if (r.path != "/deferred") return w.Write("quick"), void();
    auto pending = w.Defer();
    std::lock_guard lock(answering->mu);
    if (answering->over) {
      BufferedResponse a;
      a.Write("deferred");
      pending->Answer(std::move(a));
      return;
    }
    answering->threads.emplace_back([pending] {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      BufferedResponse a;
      a.Write("deferred");
      pending->Answer(std::move(a));
    });
  });
  // Runs however the case ends, before the fixture's server goes.
  struct JoinAtEnd {
    std::shared_ptr<Answering> answering;
    ~JoinAtEnd() {
      std::vector<std::thread> threads;
      {
        std::lock_guard lock(answering->mu);
        answering->over = true;
        threads.swap(answering->threads);
      }
      for (auto& t : threads) t.join();
    }
  } join_at_end{answering};
  const int port = server_->port();
  {
    RawClient first(port);  // once served, the server holds all it keeps open
    first.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(first.ReadAnswer().find("quick"), std::string::npos);
  }
  const size_t open_before = OpenDescriptorCount();
  for (int i = 0; i < 1000; ++i) {
    RawClient c(port);
    c.Send("GET /deferred HTTP/1.1\r\nHost: x\r\n\r\n");
    if (i % 2 == 0) {
      ASSERT_NE(c.ReadAnswer().find("deferred"), std::string::npos);
    } else {
      // About when the answer goes out.
      std::this_thread::sleep_for(std::chrono::microseconds(i % 300));
    }
  }
  bool closed = false;
  for (int i = 0; i < 6000 && !closed; ++i) {
    closed = OpenDescriptorCount() <= open_before;
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(closed) << OpenDescriptorCount() - open_before << " still open";
}

}  // namespace
}  // namespace tovo_mg::httpserver
