#include "httpserver/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace httpserver {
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
  }
  ~RawClient() { close(fd_); }
  bool connected() const { return connected_; }
  void Send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += n;
    }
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
  void Start(const std::string& addr, Handler h, Server::Offload offload = nullptr) {
    server_ = std::make_unique<Server>(addr, std::move(h), std::move(offload));
    ASSERT_FALSE(server_->Listen());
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
    w.Write("<html><body>" + r.remote_addr.substr(0, r.remote_addr.find(':')) +
            " " + r.method + "</body></html>");
  });
  RawClient c(server_->port(), "127.0.0.2");
  ASSERT_TRUE(c.connected());
  // Two requests on one connection: the dual-stack socket reports the IPv4
  // peer in dotted form.
  for (int i = 0; i < 2; ++i) {
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto a = c.ReadAnswer();
    EXPECT_NE(a.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << a;
    EXPECT_NE(a.find("Content-Type: text/html; charset=utf-8\r\n"),
              std::string::npos) << a;
    EXPECT_NE(a.find("<html><body>127.0.0.2 GET</body></html>"),
              std::string::npos) << a;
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

TEST_F(ServerTest, SlowOffloadedHandlersDoNotHoldUpQuickOnes) {
  std::promise<void> release;
  auto released = release.get_future().share();
  Start(
      "127.0.0.1:0",
      [released](ResponseWriter& w, const Request& r) {
        if (r.path == "/slow") released.wait();
        w.Write(r.path);
      },
      [](const Request& r) { return r.path == "/slow"; });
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
}

TEST(ServerListenTest, ErrorsNameTheAddress) {
  Server first("127.0.0.1:0", nullptr);
  ASSERT_FALSE(first.Listen());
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
    auto err = s.Listen();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text().substr(0, c.want.size()), c.want);
  }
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
    auto err = SplitHostPort(c.in, &host, &port);
    EXPECT_EQ(!err, c.ok);
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

}  // namespace
}  // namespace httpserver
