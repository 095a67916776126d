#include "httpserver/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/file.h"
#include "common/quote.h"
#include "httpserver/connection.h"
#include "httpserver/connection_limits.h"
#include "httpserver/wire.h"

namespace tovo_mg::httpserver {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Connections taken from the listen queue at once (see
// Impl::AcceptWaiting): as many as a busy moment brings, few enough that
// accepting never holds up the requests of those already connected.
constexpr int kAcceptsPerTurn = 64;

}  // namespace

// The listener behind Server: binds, accepts, and hands each connection to
// ServeConnection. Owned by its Server; the accept loop runs one step at a
// time on the I/O threads, and Listen before them.
struct Server::Impl {
  std::string addr;
  Admission admitted;
  std::shared_ptr<SharedState> shared;
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<common::Error> fatal;
  std::chrono::milliseconds backoff{0};
  net::steady_timer retry{ioc};
  common::UniqueFd spare;  // see OutOfDescriptors

  Impl(std::string a, Handler h, Admission adm, ServerLimits limits)
      : addr(std::move(a)),
        admitted(std::move(adm)),
        shared(std::make_shared<SharedState>(std::move(h), limits)) {}

  common::Error ListenError(std::string_view op, const beast::error_code& ec) {
    return common::Error(fmt::format("listen tcp {}: {}: {}", addr, op, ec.message()));
  }

  common::Status Listen() {
    std::string host, port;
    if (common::Status st = SplitHostPort(addr, &host, &port); !st.ok()) {
      return common::Error("listen tcp " + addr + ": " + st.error().text());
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
    if (common::Status st = Open(ep, host.empty(), &no_socket);
        !st.ok() && host.empty() && no_socket) {
      // No IPv6 on this machine: every IPv4 interface will do. Any other
      // failure (a taken port) fails as it would for IPv4.
      if (!Open(tcp::endpoint(tcp::v4(), ep.port()), false, &no_socket).ok()) return st;
    } else if (!st.ok()) {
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
          if (ec == net::error::no_descriptors || ec.value() == ENFILE) {
            return OutOfDescriptors(ec);
          }
          if (ec) return RetryLater(ec);
          backoff = std::chrono::milliseconds(0);
          Admit(std::move(socket));
          AcceptWaiting();
          Accept();
        });
  }

  // Takes up to kAcceptsPerTurn more connections that already wait. One
  // accept a turn of the I/O queue, while every busy connection has its
  // request a turn, would leave a new client (the scraper) behind a crowd
  // that connected just before it for seconds. Errors are left to the next
  // asynchronous accept.
  void AcceptWaiting() {
    beast::error_code ec;
    acceptor.non_blocking(true, ec);
    for (int i = 0; i < kAcceptsPerTurn && !ec; ++i) {
      tcp::socket socket(net::make_strand(ioc));
      acceptor.accept(socket, ec);
      if (!ec) Admit(std::move(socket));
    }
  }

  // Connections are capped below the open-file limit, so this is rare: the
  // rest of the process took more than its reserve, or the whole system ran
  // out. The connection that has waited longest with no request in progress
  // makes room; with none, the spare descriptor lets one waiting connection
  // be taken and closed, so its client learns at once instead of waiting in
  // the backlog. Only when neither helps does accepting pause.
  void OutOfDescriptors(const beast::error_code& ec) {
    if (shared->connections.EvictOldest()) {
      // The close runs on the evicted connection's strand: give it a moment.
      retry.expires_after(std::chrono::milliseconds(1));
      retry.async_wait([this](beast::error_code) { Accept(); });
      return;
    }
    if (spare) {
      spare.Reset();
      const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) ::close(fd);
      spare = common::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (fd >= 0) return Accept();
    }
    RetryLater(ec);
  }

  // Running out of memory or the like passes; keep accepting after a
  // growing pause rather than spinning or giving up.
  void RetryLater(const beast::error_code& ec) {
    backoff = backoff.count() == 0
                  ? std::chrono::milliseconds(5)
                  : std::min(backoff * 2, std::chrono::milliseconds(1000));
    std::fprintf(stderr, "http: Accept error: %s; retrying in %lldms\n",
                 ec.message().c_str(), static_cast<long long>(backoff.count()));
    retry.expires_after(backoff);
    retry.async_wait([this](beast::error_code) { Accept(); });
  }

  void Admit(tcp::socket socket) {
    beast::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (ec) return;  // already gone
    std::string remote = FormatEndpoint(ep);
    std::shared_ptr<void> ticket;
    std::string host, port;
    if (admitted && SplitHostPort(remote, &host, &port).ok() && !admitted(host)) {
      ticket = shared->outsiders.Take(host);
      if (!ticket) return;  // over the outsiders' limits: closed at once
    }
    // Without room (every place holds a request in progress) the connection
    // closes at once.
    ServeConnection(std::move(socket), std::move(remote), shared, std::move(ticket));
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
      if (common::Status st = Listen(); !st.ok()) return st.error();
    }
    const unsigned n = std::max(2u, std::thread::hardware_concurrency());
    const ServerLimits& limits = shared->limits;
    shared->connections.SetCap(
        limits.max_connections ? limits.max_connections
                               : ProcessConnectionCap(limits.reserved_descriptors, n));
    spare = common::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    Accept();
    std::vector<std::thread> threads;
    std::optional<common::Error> failed;
    for (unsigned i = 1; i < n && !failed; ++i) {
      try {
        threads.emplace_back([this] { Run(); });
      } catch (const std::system_error& e) {
        // No thread to be had (a process or memory limit): the server
        // cannot run as it should; say so rather than end the process.
        failed = common::Error(fmt::format("http: start I/O thread: {}", e.what()));
      }
    }
    if (failed) {
      ioc.stop();
    } else {
      Run();
    }
    for (auto& t : threads) t.join();
    if (failed) {
      beast::error_code ec;
      acceptor.close(ec);
      return *failed;
    }
    return fatal.value_or(common::Error("http: Server closed"));
  }
};

Server::Server(std::string addr, Handler handler, Admission admitted, ServerLimits limits)
    : impl_(std::make_unique<Impl>(std::move(addr), std::move(handler),
                                   std::move(admitted), limits)) {}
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
  if (common::Status st = impl_->Listen(); !st.ok()) return st.error();
  return impl_->Serve();
}

}  // namespace tovo_mg::httpserver
