#include "httpserver/server.h"

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <ctime>
#include <optional>
#include <thread>
#include <vector>

#include "httpserver/buffered_response.h"
#include "httpserver/worker_pool.h"

namespace httpserver {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr size_t kHeaderLimit = 1 << 20;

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
bool ParseTarget(std::string_view target, std::string* path,
                 std::string* query) {
  if (auto scheme = target.find("://"); scheme != std::string_view::npos &&
                                        target[0] != '/') {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/")
                                             : target.substr(slash);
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

// One connection: read a request, run the handler on a worker, write the
// answer, and loop while the connection is kept alive. Owned by the shared
// pointers of its pending operations; runs on its own strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, std::shared_ptr<const Handler> handler,
          std::shared_ptr<const Server::Offload> offload)
      : stream_(std::move(socket)),
        handler_(std::move(handler)),
        offload_(std::move(offload)) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = FormatEndpoint(ep);
  }

  void Start() {
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&Session::Read, shared_from_this()));
  }

 private:
  void Read() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    stream_.expires_never();
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::OnRead,
                                               shared_from_this()));
  }

  void OnRead(beast::error_code ec, size_t) {
    if (ec == http::error::end_of_stream || ec == net::error::eof ||
        ec == net::error::connection_reset || ec == net::error::operation_aborted) {
      return Close();
    }
    if (ec == http::error::header_limit) {
      return Fail(431, "431 Request Header Fields Too Large");
    }
    if (ec) return Fail(400, "400 Bad Request");

    auto& msg = parser_->get();
    auto req = std::make_shared<Request>();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    req->version = msg.version();
    req->remote_addr = remote_;
    for (const auto& f : msg) {
      req->headers.Add(std::string(f.name_string()), std::string(f.value()));
    }
    if (!ParseTarget(req->target, &req->path, &req->raw_query)) {
      return Fail(400, "400 Bad Request");
    }
    keep_alive_ = msg.keep_alive();
    head_ = msg.method() == http::verb::head;

    // Quick handlers answer on this I/O thread; one that may wait (a scrape
    // waits up to its time limit) gets a worker so no connection waits with it.
    if (*offload_ && !(*offload_)(*req)) {
      auto answer = Handle(*req);
      return Write(*answer);
    }
    WorkerPool::Shared().Submit([self = shared_from_this(), req] {
      auto answer = self->Handle(*req);
      net::post(self->stream_.get_executor(),
                [self, answer] { self->Write(*answer); });
    });
  }

  std::shared_ptr<BufferedResponse> Handle(const Request& req) const {
    auto answer = std::make_shared<BufferedResponse>();
    try {
      (*handler_)(*answer, req);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "http: handler for %s failed: %s\n", req.path.c_str(),
                   e.what());
      *answer = BufferedResponse();
      Error(*answer, "Internal Server Error", 500);
    }
    answer->Finish();
    return answer;
  }

  void Write(BufferedResponse& answer) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(parser_->get().version());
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
                      [self = shared_from_this(), res](beast::error_code ec,
                                                       size_t) {
                        if (ec || !self->keep_alive_) return self->Close();
                        self->Read();
                      });
  }

  // Answers a request the server could not read, then closes.
  void Fail(int status, const char* text) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(status));
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set(http::field::connection, "close");
    res->body() = text;
    res->prepare_payload();
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code,
                                                       size_t) { self->Close(); });
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<const Handler> handler_;
  std::shared_ptr<const Server::Offload> offload_;
  std::string remote_;
  bool keep_alive_ = false;
  bool head_ = false;
};

}  // namespace

struct Server::Impl {
  std::string addr;
  std::shared_ptr<const Handler> handler;
  std::shared_ptr<const Offload> offload;
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<common::Error> fatal;
  std::chrono::milliseconds backoff{0};
  net::steady_timer retry{ioc};

  Impl(std::string a, Handler h, Offload o)
      : addr(std::move(a)),
        handler(std::make_shared<const Handler>(std::move(h))),
        offload(std::make_shared<const Offload>(std::move(o))) {}

  common::Error ListenError(std::string_view op, const beast::error_code& ec) {
    return common::Error(fmt::format("listen tcp {}: {}: {}", addr, op, ec.message()));
  }

  common::Status Listen() {
    std::string host, port;
    if (auto err = SplitHostPort(addr, &host, &port)) {
      return common::Error("listen tcp " + addr + ": " + err->text());
    }
    // The resolver would wrap a number past 65535 around; refuse it.
    if (!port.empty() &&
        port.find_first_not_of("0123456789") == std::string::npos &&
        (port.size() > 5 || std::stoul(port) > 65535)) {
      return common::Error(fmt::format("listen tcp {}: address {}: invalid port",
                                       addr, port));
    }
    beast::error_code ec;
    tcp::resolver resolver(ioc);
    tcp::endpoint ep;
    if (host.empty()) {
      auto results = resolver.resolve(tcp::v6(), "", port,
                                      tcp::resolver::passive, ec);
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
    if (auto st = Open(ep, host.empty()); st && host.empty()) {
      // No IPv6 on this machine: every IPv4 interface will do.
      if (Open(tcp::endpoint(tcp::v4(), ep.port()), false)) return st;
    } else if (st) {
      return st;
    }
    return {};
  }

  common::Status Open(const tcp::endpoint& ep, bool dual_stack) {
    beast::error_code ec;
    if (acceptor.is_open()) acceptor.close(ec);
    acceptor.open(ep.protocol(), ec);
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
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec,
                                                        tcp::socket socket) {
      if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) {
        fatal = common::Error(fmt::format("accept tcp {}: {}", addr, ec.message()));
        ioc.stop();
        return;
      }
      if (ec) {
        // Running out of descriptors or memory passes; keep accepting after
        // a growing pause rather than spinning or giving up.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2,
                                                  std::chrono::milliseconds(1000));
        std::fprintf(stderr, "http: Accept error: %s; retrying in %lldms\n",
                     ec.message().c_str(), static_cast<long long>(backoff.count()));
        retry.expires_after(backoff);
        retry.async_wait([this](beast::error_code) { Accept(); });
        return;
      }
      backoff = std::chrono::milliseconds(0);
      std::make_shared<Session>(std::move(socket), handler, offload)->Start();
      Accept();
    });
  }

  common::Error Serve() {
    if (!acceptor.is_open()) {
      if (auto st = Listen()) return *st;
    }
    Accept();
    const unsigned n = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < n; ++i) threads.emplace_back([this] { ioc.run(); });
    ioc.run();
    for (auto& t : threads) t.join();
    return fatal.value_or(common::Error("http: Server closed"));
  }
};

Server::Server(std::string addr, Handler handler, Offload offload)
    : impl_(std::make_unique<Impl>(std::move(addr), std::move(handler),
                                   std::move(offload))) {}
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
