#include "httpserver/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "httpserver/buffered_response.h"

namespace tovo_mg::httpserver {
namespace {

// A blocking loopback client that speaks raw HTTP, so the test sees exactly
// what goes over the wire.
class RawClient {
 public:
  RawClient(int port, const char* source = nullptr) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (source) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      inet_pton(AF_INET, source, &src.sin_addr);
      bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // A server that neither answers nor closes fails the test, not the run.
    timeval limit{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return connected_; }
  // Closes at once; with `reset`, the server sees a reset instead of the end.
  void HangUp(bool reset) {
    if (reset) {
      linger now{1, 0};
      setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    close(std::exchange(fd_, -1));
  }
  // Ends the sending side only.
  void ShutdownSend() { shutdown(fd_, SHUT_WR); }
  void Send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += n;
    }
  }
  // Whether the server closes the connection before sending anything more;
  // false when it sends something or nothing happens in time.
  bool Closed() {
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  // Reads one answer with a Content-Length body (none for HEAD), or up to
  // the close; bytes of a following answer stay for the next call.
  std::string ReadAnswer(bool head = false) {
    char buf[4096];
    for (;;) {
      auto end = data_.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto cl = data_.find("Content-Length: ");
        size_t len = 0;
        if (!head && cl != std::string::npos && cl < end) {
          len = std::stoul(data_.substr(cl + 16));
        }
        if (data_.size() >= end + 4 + len) {
          std::string answer = data_.substr(0, end + 4 + len);
          data_.erase(0, end + 4 + len);
          return answer;
        }
      }
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::exchange(data_, "");
      data_.append(buf, n);
    }
  }

 private:
  int fd_;
  std::string data_;
  bool connected_ = false;
};

class ServerTest : public ::testing::Test {
 protected:
  void Start(const std::string& addr, Handler h, Server::Admission admitted = nullptr,
             ServerLimits limits = {}) {
    server_ = std::make_unique<Server>(addr, std::move(h), std::move(admitted), limits);
    ASSERT_TRUE(server_->Listen().ok());
    thread_ = std::thread([this] { served_ = server_->Serve(); });
  }
  void TearDown() override {
    if (server_) server_->Close();
    if (thread_.joinable()) thread_.join();
  }
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::optional<common::Error> served_;
};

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
  std::promise<void> release;
  auto released = release.get_future().share();
  // Joined before the server goes: a connection must not outlive it.
  std::mutex mu;
  std::vector<std::thread> answering;
  Start("127.0.0.1:0", [&, released](ResponseWriter& w, const Request& r) {
    if (r.path != "/slow") {
      w.Write(r.path);
      return;
    }
    std::lock_guard lock(mu);
    answering.emplace_back([pending = w.Defer(), released]() mutable {
      released.wait();
      BufferedResponse a;
      a.Write("/slow");
      pending->Answer(std::move(a));
      pending.reset();
    });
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
  release.set_value();
  for (auto& c : slow) EXPECT_NE(c->ReadAnswer().find("/slow"), std::string::npos);
  std::lock_guard lock(mu);
  for (auto& t : answering) t.join();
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
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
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

// Whether the server closes `c` (within the client's 10 s), sending nothing.
bool ClosedSilently(RawClient& c) { return c.Closed(); }

// Admitted clients are bounded in time too, but never while the handler
// works: the limits here are shrunk to a fraction of a second.
TEST_F(ServerTest, TimeLimitsOfAdmittedClients) {
  std::mutex mu;
  std::vector<std::thread> answering;
  ServerLimits limits;
  limits.request_time = std::chrono::milliseconds(300);
  limits.idle_time = std::chrono::milliseconds(900);
  Start(
      "127.0.0.1:0",
      [&](ResponseWriter& w, const Request& r) {
        if (r.path != "/slow") return w.Write("ok"), void();
        std::lock_guard lock(mu);
        answering.emplace_back([pending = w.Defer()]() mutable {
          // Past the request and idle times together.
          std::this_thread::sleep_for(std::chrono::milliseconds(1400));
          BufferedResponse a;
          a.Write("slow");
          pending->Answer(std::move(a));
          pending.reset();
        });
      },
      nullptr, limits);
  const int port = server_->port();
  struct Case {
    std::string name;
    std::function<void(RawClient&)> act;
    bool closed;  // unanswered
  };
  const std::vector<Case> cases = {
      {"silent after connecting", [](RawClient&) {}, true},
      {"a head unfinished past the request time",
       [](RawClient& c) { c.Send("GET / HTTP/1.1\r\nHost: x\r\n"); }, true},
      {"a head trickling past the request time",
       [](RawClient& c) {
         for (char ch : std::string("GET / HTTP/1.1\r\nHost: x\r\nX: 123456")) {
           c.Send(std::string(1, ch));
           std::this_thread::sleep_for(std::chrono::milliseconds(20));
         }
       },
       true},
      {"a slow answer",
       [](RawClient& c) { c.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port);
    c.act(client);
    if (c.closed) {
      EXPECT_TRUE(ClosedSilently(client));
    } else {
      EXPECT_NE(client.ReadAnswer().find("slow"), std::string::npos);
    }
  }
  // Between requests the idle time counts, not the request time; a request
  // then has the request time from its first byte.
  RawClient kept(port);
  kept.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(kept.ReadAnswer().find("ok"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kept.Send("GET / HTTP/1.1\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kept.Send("Host: x\r\n\r\n");
  EXPECT_NE(kept.ReadAnswer().find("ok"), std::string::npos);
  EXPECT_TRUE(ClosedSilently(kept));  // at the idle time
  std::lock_guard lock(mu);
  for (auto& t : answering) t.join();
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
  std::promise<void> release;
  auto released = release.get_future().share();
  std::mutex mu;
  std::vector<std::thread> answering;
  ServerLimits limits;
  limits.max_connections = 4;
  limits.request_time = std::chrono::minutes(1);  // only room-making closes here
  Start(
      "127.0.0.1:0",
      [&, released](ResponseWriter& w, const Request& r) {
        if (r.path != "/slow") return w.Write("ok"), void();
        std::lock_guard lock(mu);
        answering.emplace_back([pending = w.Defer(), released]() mutable {
          released.wait();
          BufferedResponse a;
          a.Write("slow");
          pending->Answer(std::move(a));
          pending.reset();
        });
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
  release.set_value();
  EXPECT_NE(busy.ReadAnswer().find("slow"), std::string::npos);
  for (auto& c : slow) EXPECT_NE(c->ReadAnswer().find("slow"), std::string::npos);
  std::lock_guard lock(mu);
  for (auto& t : answering) t.join();
}

size_t OpenDescriptorCount() {
  size_t n = 0;
  for (int fd = 0; fd < 4096; ++fd) n += fcntl(fd, F_GETFD) != -1;
  return n;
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
  // Joined before the server goes: an answer must not outlive it.
  struct Answering {
    std::mutex mu;
    std::vector<std::thread> threads;  // guarded by mu
  };
  auto answering = std::make_shared<Answering>();
  Start("127.0.0.1:0", [answering](ResponseWriter& w, const Request& r) {
    if (r.path != "/deferred") return w.Write("quick"), void();
    auto pending = w.Defer();
    std::lock_guard lock(answering->mu);
    answering->threads.emplace_back([pending] {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      BufferedResponse a;
      a.Write("deferred");
      pending->Answer(std::move(a));
    });
  });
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
  std::lock_guard lock(answering->mu);
  for (auto& t : answering->threads) t.join();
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
