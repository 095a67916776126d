#include "httpserver/server.h"

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/quote.h"
#include "httpserver/buffered_response.h"
#include "httpserver/request_parser.h"

namespace httpserver {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) {
    return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  }
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool PercentDecode(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      *out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    const int hi = HexVal(in[i + 1]), lo = HexVal(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Splits a request target into its decoded path and raw query; accepts the
// origin form and the absolute form.
bool ParseTarget(std::string_view target, std::string* path, std::string* query) {
  if (auto scheme = target.find("://");
      scheme != std::string_view::npos && target[0] != '/') {
    auto slash = target.find('/', scheme + 3);
    target =
        slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (target.empty() || (target[0] != '/' && target != "*")) return false;
  std::string_view raw_path = target;
  query->clear();
  if (auto q = target.find('?'); q != std::string_view::npos) {
    raw_path = target.substr(0, q);
    *query = std::string(target.substr(q + 1));
  }
  return PercentDecode(raw_path, path);
}

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm;
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

bool BodyAllowed(int status) {
  return !(status / 100 == 1 || status == 204 || status == 304);
}

// The most a connection's read buffer holds: a whole header, and room for
// the body bytes in flight. A chunk-size line or trailer that never ends
// fills it and gets 400.
constexpr size_t kReadBufferLimit = kHeaderLimit + (64 << 10);
// A buffer grown past this by a large request is given back once the
// request is read, so an idle connection holds little.
constexpr size_t kIdleBufferLimit = 64 << 10;
// Peers off the allow list only ever get a refusal, yet they could hold
// every descriptor and much memory with connections that never finish a
// request. They get few connections, a short time and one answer each.
constexpr int kOutsiderConnectionsPerAddress = 8;
constexpr int kOutsiderConnections = 256;
constexpr auto kOutsiderRequestTime = std::chrono::seconds(10);

// Counts the open connections of peers off the allow list. Owned by the
// server; thread-safe.
class OutsiderCount {
 public:
  // A ticket for one more connection from `host`, or none when over the
  // limits. The ticket gives its place back when destroyed.
  std::shared_ptr<void> Take(const std::string& host) {
    std::lock_guard lock(mu_);
    int& n = per_host_[host];
    if (n >= kOutsiderConnectionsPerAddress || total_ >= kOutsiderConnections) {
      if (n == 0) per_host_.erase(host);
      return nullptr;
    }
    ++n;
    ++total_;
    return std::shared_ptr<void>(this, [this, host](void*) { Give(host); });
  }

 private:
  void Give(const std::string& host) {
    std::lock_guard lock(mu_);
    --total_;
    if (auto it = per_host_.find(host); it != per_host_.end() && --it->second == 0) {
      per_host_.erase(it);
    }
  }

  std::mutex mu_;
  std::unordered_map<std::string, int> per_host_;  // guarded by mu_
  int total_ = 0;                                  // guarded by mu_
};

// One connection: read a request, run the handler, write the answer, and
// loop while the connection is kept alive. Handlers run on the I/O thread;
// one that must wait defers its answer (see ResponseWriter::Defer). Owned by
// the shared pointers of its pending operations; runs on its own strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, std::string remote,
          std::shared_ptr<const Handler> handler, std::shared_ptr<void> outsider)
      : stream_(std::move(socket)),
        buffer_(kReadBufferLimit),
        handler_(std::move(handler)),
        remote_(std::move(remote)),
        outsider_(std::move(outsider)) {}

  void Start() {
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&Session::Read, shared_from_this()));
  }

 private:
  // The writer a handler gets; it may hand out a promise to answer later.
  class Writer : public BufferedResponse {
   public:
    explicit Writer(std::shared_ptr<Session> s) : session_(std::move(s)) {}
    std::shared_ptr<PendingAnswer> Defer() override;
    bool deferred() const { return deferred_; }

   private:
    std::shared_ptr<Session> session_;
    bool deferred_ = false;
  };

  // The promise of a deferred answer; its timer lives on the session's strand.
  class Pending : public PendingAnswer, public std::enable_shared_from_this<Pending> {
   public:
    explicit Pending(std::shared_ptr<Session> s)
        : session_(std::move(s)), timer_(session_->stream_.get_executor()) {}
    bool Answer(BufferedResponse answer) override {
      if (answered_.exchange(true)) return false;
      auto a = std::make_shared<BufferedResponse>(std::move(answer));
      net::post(session_->stream_.get_executor(), [self = shared_from_this(), a] {
        self->timer_.cancel();
        self->session_->Send(*a);
      });
      return true;
    }
    void After(std::chrono::milliseconds delay, std::function<void()> fn) override {
      net::post(session_->stream_.get_executor(), [self = shared_from_this(), delay,
                                                   fn = std::move(fn)]() mutable {
        if (self->answered_) return;
        self->timer_.expires_after(delay);
        self->timer_.async_wait([self, fn = std::move(fn)](beast::error_code ec) {
          if (!ec && !self->answered_) fn();
        });
      });
    }

   private:
    std::shared_ptr<Session> session_;
    net::steady_timer timer_;  // used on the session's strand only
    std::atomic<bool> answered_{false};
  };

  void Read() {
    parser_.emplace();
    if (outsider_) {
      // The whole request must arrive in time, however it trickles in.
      if (!deadline_) deadline_ = std::chrono::steady_clock::now() + kOutsiderRequestTime;
      stream_.expires_at(*deadline_);
    } else {
      stream_.expires_never();
    }
    http::async_read_header(
        stream_, buffer_, *parser_,
        beast::bind_front_handler(&Session::OnHeader, shared_from_this()));
  }

  bool Closed(const beast::error_code& ec) {
    if (ec == http::error::end_of_stream || ec == net::error::eof ||
        ec == net::error::connection_reset || ec == net::error::operation_aborted ||
        ec == beast::error::timeout) {
      Close();
      return true;
    }
    return false;
  }

  void OnHeader(beast::error_code ec, size_t) {
    if (Closed(ec)) return;
    if (ec) return Fail(parser_->StatusFor(ec));
    if (parser_->is_done()) return OnRead({}, 0);
    if (parser_->expects_continue()) {
      // The client waits for this before it sends the body.
      auto note = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      return net::async_write(
          stream_, net::buffer(*note),
          [self = shared_from_this(), note](beast::error_code ec, size_t) {
            if (ec) return self->Close();
            self->ReadBody();
          });
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::OnRead, shared_from_this()));
  }

  void OnRead(beast::error_code ec, size_t) {
    if (Closed(ec)) return;
    if (ec) return Fail(parser_->StatusFor(ec));

    auto req = std::make_shared<Request>(std::move(parser_->request()));
    req->remote_addr = remote_;
    keep_alive_ = parser_->keep_alive() && !outsider_;
    // What the request left behind must not stay with an idle connection.
    parser_.reset();
    if (buffer_.capacity() > kIdleBufferLimit) buffer_.shrink_to_fit();
    version_ = req->version;
    head_ = req->method == "HEAD";

    if (!ParseTarget(req->target, &req->path, &req->raw_query)) return Fail(400);
    if (req->method == "OPTIONS" && req->target == "*") {
      BufferedResponse empty;
      empty.WriteHeader(200);
      return Send(empty);
    }

    Writer writer(shared_from_this());
    try {
      (*handler_)(writer, *req);
    } catch (const std::exception& e) {
      return HandlerFailed(writer, *req, e.what());
    } catch (...) {
      return HandlerFailed(writer, *req, "unknown exception");
    }
    if (!writer.deferred()) Send(writer);
  }

  void HandlerFailed(Writer& writer, const Request& req, const char* what) {
    ReportHandlerFailure(req, what);
    BufferedResponse failed;
    Error(failed, "Internal Server Error", 500);
    // A handler that deferred before it threw still owes the answer.
    if (writer.deferred()) {
      if (pending_) pending_->Answer(std::move(failed));
      return;
    }
    Send(failed);
  }

  void Send(BufferedResponse& answer) {
    pending_.reset();
    answer.Finish();
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(version_);
    res->result(static_cast<unsigned>(answer.status()));
    for (const auto& [name, value] : answer.headers().fields()) {
      res->insert(name, value);
    }
    res->set(http::field::date, HttpDate());
    if (BodyAllowed(answer.status())) {
      res->content_length(answer.body().size());
      if (!head_) res->body() = std::move(answer.body());
    }
    res->keep_alive(keep_alive_);
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, size_t) {
                        if (ec || !self->keep_alive_) return self->Close();
                        self->Read();
                      });
  }

  // Answers a request the server could not read, then closes.
  void Fail(int status) {
    parser_.reset();
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(status));
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set(http::field::connection, "close");
    const auto reason = http::obsolete_reason(res->result());
    res->body() =
        fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
    res->prepare_payload();
    http::async_write(
        stream_, *res,
        [self = shared_from_this(), res](beast::error_code, size_t) { self->Close(); });
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::shared_ptr<const Handler> handler_;
  std::string remote_;
  std::shared_ptr<void> outsider_;  // the outsider's ticket; null when admitted
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::shared_ptr<Pending> pending_;  // the deferred answer of this request
  int version_ = 11;
  bool keep_alive_ = false;
  bool head_ = false;
};

std::shared_ptr<PendingAnswer> Session::Writer::Defer() {
  deferred_ = true;
  session_->pending_ = std::make_shared<Pending>(session_);
  return session_->pending_;
}

}  // namespace

struct Server::Impl {
  std::string addr;
  std::shared_ptr<const Handler> handler;
  Admission admitted;
  OutsiderCount outsiders;
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<common::Error> fatal;
  std::chrono::milliseconds backoff{0};
  net::steady_timer retry{ioc};

  Impl(std::string a, Handler h, Admission adm)
      : addr(std::move(a)),
        handler(std::make_shared<const Handler>(std::move(h))),
        admitted(std::move(adm)) {}

  common::Error ListenError(std::string_view op, const beast::error_code& ec) {
    return common::Error(fmt::format("listen tcp {}: {}: {}", addr, op, ec.message()));
  }

  common::Status Listen() {
    std::string host, port;
    if (auto err = SplitHostPort(addr, &host, &port)) {
      return common::Error("listen tcp " + addr + ": " + err->text());
    }
    // The resolver would wrap a number past 65535 around; refuse it.
    if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos &&
        (port.size() > 5 || std::stoul(port) > 65535)) {
      return common::Error(
          fmt::format("listen tcp {}: address {}: invalid port", addr, port));
    }
    beast::error_code ec;
    tcp::resolver resolver(ioc);
    tcp::endpoint ep;
    if (host.empty()) {
      auto results = resolver.resolve(tcp::v6(), "", port, tcp::resolver::passive, ec);
      if (ec) return ListenError("lookup port " + port, ec);
      ep = tcp::endpoint(tcp::v6(), results.begin()->endpoint().port());
    } else {
      auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
      if (ec || results.empty()) return ListenError("lookup " + host, ec);
      ep = results.begin()->endpoint();
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) {
          ep = r.endpoint();
          break;
        }
      }
    }
    bool no_socket = false;
    if (auto st = Open(ep, host.empty(), &no_socket); st && host.empty() && no_socket) {
      // No IPv6 on this machine: every IPv4 interface will do. Any other
      // failure (a taken port) fails as it would for IPv4.
      if (Open(tcp::endpoint(tcp::v4(), ep.port()), false, &no_socket)) return st;
    } else if (st) {
      return st;
    }
    return {};
  }

  common::Status Open(const tcp::endpoint& ep, bool dual_stack, bool* no_socket) {
    beast::error_code ec;
    if (acceptor.is_open()) acceptor.close(ec);
    acceptor.open(ep.protocol(), ec);
    *no_socket = bool(ec);
    if (ec) return ListenError("socket", ec);
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (dual_stack) acceptor.set_option(net::ip::v6_only(false), ec);
    acceptor.bind(ep, ec);
    if (ec) return ListenError("bind", ec);
    acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return ListenError("listen", ec);
    return {};
  }

  void Accept() {
    acceptor.async_accept(
        net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
          if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) {
            fatal = common::Error(fmt::format("accept tcp {}: {}", addr, ec.message()));
            ioc.stop();
            return;
          }
          if (ec) {
            // Running out of descriptors or memory passes; keep accepting after
            // a growing pause rather than spinning or giving up.
            backoff = backoff.count() == 0
                          ? std::chrono::milliseconds(5)
                          : std::min(backoff * 2, std::chrono::milliseconds(1000));
            std::fprintf(stderr, "http: Accept error: %s; retrying in %lldms\n",
                         ec.message().c_str(), static_cast<long long>(backoff.count()));
            retry.expires_after(backoff);
            retry.async_wait([this](beast::error_code) { Accept(); });
            return;
          }
          backoff = std::chrono::milliseconds(0);
          Admit(std::move(socket));
          Accept();
        });
  }

  void Admit(tcp::socket socket) {
    beast::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (ec) return;  // already gone
    std::string remote = FormatEndpoint(ep);
    std::shared_ptr<void> ticket;
    std::string host, port;
    if (admitted && !SplitHostPort(remote, &host, &port) && !admitted(host)) {
      ticket = outsiders.Take(host);
      if (!ticket) return;  // over the outsiders' limits: closed at once
    }
    std::make_shared<Session>(std::move(socket), std::move(remote), handler,
                              std::move(ticket))
        ->Start();
  }

  // One I/O thread. Nothing a peer sends may end serving: an exception that
  // escapes a completion handler costs that one connection, never the loop.
  void Run() {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "http: I/O handler failed: %s\n",
                     common::Quote(e.what()).c_str());
      } catch (...) {
        std::fprintf(stderr, "http: I/O handler failed: unknown exception\n");
      }
    }
  }

  common::Error Serve() {
    if (!acceptor.is_open()) {
      if (auto st = Listen()) return *st;
    }
    Accept();
    const unsigned n = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < n; ++i) threads.emplace_back([this] { Run(); });
    Run();
    for (auto& t : threads) t.join();
    return fatal.value_or(common::Error("http: Server closed"));
  }
};

Server::Server(std::string addr, Handler handler, Admission admitted)
    : impl_(std::make_unique<Impl>(std::move(addr), std::move(handler),
                                   std::move(admitted))) {}
Server::~Server() = default;
common::Status Server::Listen() { return impl_->Listen(); }
int Server::port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}
common::Error Server::Serve() { return impl_->Serve(); }
void Server::Close() {
  net::post(impl_->ioc, [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    impl->ioc.stop();
  });
}
common::Error Server::ListenAndServe() {
  if (auto st = impl_->Listen()) return *st;
  return impl_->Serve();
}

}  // namespace httpserver
