#include "httpserver/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/file.h"
#include "common/quote.h"
#include "httpserver/buffered_response.h"
#include "httpserver/connection_limits.h"
#include "httpserver/request_parser.h"
#include "httpserver/worker_pool.h"

namespace tovo_mg::httpserver {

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

// The Date field, formatted once a second on each thread.
const std::string& HttpDate() {
  thread_local std::time_t formatted_at = -1;
  thread_local std::string date;
  const std::time_t now = std::time(nullptr);
  if (now != formatted_at) {
    std::tm tm;
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    date = buf;
    formatted_at = now;
  }
  return date;
}

// An answer as it goes out: the head written here (Beast's fields and
// serializer cost more than all else an answer of the root page needs) and
// the body.
struct Outgoing {
  std::string head;
  // Shared with the other clients a handler sent the same answer to.
  std::shared_ptr<const std::string> body;
  size_t sent = 0;

  size_t size() const { return head.size() + (body ? body->size() : 0); }
  // What is left to send.
  std::array<net::const_buffer, 2> Rest() const {
    const size_t in_head = std::min(sent, head.size());
    const size_t in_body = sent - in_head;
    const std::string_view b = body ? std::string_view(*body) : std::string_view();
    return {net::buffer(head.data() + in_head, head.size() - in_head),
            net::buffer(b.data() + in_body, b.size() - in_body)};
  }
};

// The status line, as "HTTP/1.1 200 OK\r\n".
void StartHead(std::string& head, int version, int status) {
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  head.reserve(256);
  head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  head += std::to_string(status);
  head += ' ';
  head.append(reason.data(), reason.size());
  head += "\r\n";
}

void AddField(std::string& head, std::string_view name, std::string_view value) {
  head.append(name);
  head += ": ";
  head.append(value);
  head += "\r\n";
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
// The most one read asks for, as Beast's own reads do.
constexpr size_t kReadSize = 64 << 10;
// Connections taken from the listen queue at once (see
// Impl::AcceptWaiting): as many as a busy moment brings, few enough that
// accepting never holds up the requests of those already connected.
constexpr int kAcceptsPerTurn = 64;
// Bytes of requests sent ahead that a connection reads while its answer is
// pending (see Session::Watch): many pipelined requests, little memory.
constexpr size_t kAheadLimit = 64 << 10;
// How often a connection past kAheadLimit is looked at for a hang-up.
constexpr std::chrono::milliseconds kHangUpProbe{500};

// Descriptors the rest of the process may need beyond those open when
// serving starts; connections are capped below the open-file limit by their
// sum, so that a crowd of clients never starves the scrapes themselves.
// Each of the manager client's requests in flight (8 at most) holds its
// socket, and a name lookup two more while it runs.
constexpr size_t kManagerDescriptors = 8 * 3;
// The log file; at rotation the clean-up lists the directory, and
// compression reads one backup while it writes another.
constexpr size_t kLogDescriptors = 4;

// What the server and its sessions share; sessions hold it, so it outlives
// the last of them. Thread-safe.
struct Shared {
  Shared(Handler h, ServerLimits l)
      : handler(std::move(h)), limits(l), unfinished(l.unfinished_bytes) {}
  const Handler handler;
  const ServerLimits limits;
  OutsiderCount outsiders;
  UnfinishedBytes unfinished;
  ConnectionTable connections;
};

// One connection: read a request, run the handler, write the answer, and
// loop while the connection is kept alive. Handlers run on the I/O thread;
// one that must wait defers its answer (see ResponseWriter::Defer). Owned by
// the shared pointers of its pending operations; runs on its own strand.
class Session : public Evictable, public std::enable_shared_from_this<Session> {
 public:
  using Clock = std::chrono::steady_clock;

  Session(tcp::socket&& socket, std::string remote, std::shared_ptr<Shared> shared,
          std::shared_ptr<void> outsider)
      : stream_(std::move(socket)),
        buffer_(kReadBufferLimit),
        shared_(std::move(shared)),
        remote_(std::move(remote)),
        outsider_(std::move(outsider)),
        deadline_(std::chrono::steady_clock::now() + shared_->limits.request_time),
        watchdog_(stream_.get_executor()),
        probe_(stream_.get_executor()) {}

  ~Session() override {
    shared_->connections.Leave(&place_);
    shared_->unfinished.Hold(&held_, 0);
  }

  // False when there is no room for it (and the caller drops it).
  bool Start() {
    if (!shared_->connections.Join(weak_from_this(), &place_)) return false;
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&Session::Read, shared_from_this()));
    return true;
  }

  void Evict() override {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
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
        self->gone_fn_ = nullptr;
        self->session_->Send(*a);
      });
      return true;
    }
    void WhenGone(std::function<void()> fn) override {
      net::post(session_->stream_.get_executor(),
                [self = shared_from_this(), fn = std::move(fn)]() mutable {
                  if (self->gone_) return fn();
                  if (!self->answered_) self->gone_fn_ = std::move(fn);
                });
    }
    // The client hung up before the answer went out. On the strand.
    void Gone() {
      gone_ = true;
      if (answered_.exchange(true)) return;  // its write fails and closes
      timer_.cancel();
      if (auto fn = std::exchange(gone_fn_, nullptr)) fn();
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
    // Used on the session's strand only. Dropped once the answer is given:
    // it may hold what holds this promise.
    std::function<void()> gone_fn_;
    bool gone_ = false;
  };

  const ServerLimits& limits() const { return shared_->limits; }

  // Starts reading the next request. The first must arrive whole within the
  // request time of connecting; a later one within the request time of its
  // first byte, which must come within the idle time.
  void Read() {
    parser_.emplace();
    body_skipped_ = false;
    const auto now = std::chrono::steady_clock::now();
    awaiting_first_byte_ = false;
    if (answered_ == 0) {
      // deadline_ runs from connecting.
    } else if (buffer_.size() > 0) {
      deadline_ = now + limits().request_time;
    } else {
      deadline_ = now + limits().idle_time;
      awaiting_first_byte_ = true;
    }
    Parse();
  }

  // Parses what the buffer holds, then reads more or goes on to the
  // request's answer.
  void Parse() {
    while (!parser_->is_done() && buffer_.size() > 0) {
      const auto data = buffer_.data();
      beast::error_code ec;
      const bool had_header = parser_->is_header_done();
      const size_t used = parser_->Feed(
          std::string_view(static_cast<const char*>(data.data()), data.size()), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) break;
      if (ec) return Fail(parser_->StatusFor(ec));
      if (!had_header && parser_->is_header_done() && !OnHeader()) return;
      if (used == 0) break;
    }
    if (parser_->is_done()) return OnRequest();
    ReadMore();
  }

  // Once the header is read: false when reading goes on elsewhere.
  bool OnHeader() {
    parser_->eager(true);
    // Nothing to continue to when the request has no body.
    if (!parser_->expects_continue() || parser_->is_done()) return true;
    if (outsider_) {
      // An outsider is only ever refused, whatever its body would be: the
      // answer goes out at once, without asking for the body, and the
      // connection closes.
      body_skipped_ = true;
      OnRequest();
      return false;
    }
    // The client waits for this before it sends the body.
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    Limit(Clock::now() + limits().write_stall);
    net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->Close();
                       self->Parse();
                     });
    return false;
  }

  void ReadMore() {
    // What the buffer holds now belongs to a request not yet whole. A
    // request read whole is never refused for the budget.
    if (!shared_->unfinished.Hold(&held_, buffer_.size())) return Fail(431);
    // A header past its limit fails in the parser first; only a chunk line
    // or trailer that never ends gets here.
    if (buffer_.size() >= buffer_.max_size()) return Fail(400);
    if (ended_) return OnRead(ended_, 0);
    Limit(deadline_);
    stream_.async_read_some(
        buffer_.prepare(std::min(beast::read_size(buffer_, kReadSize),
                                 buffer_.max_size() - buffer_.size())),
        beast::bind_front_handler(&Session::OnRead, shared_from_this()));
  }

  bool Closed(const beast::error_code& ec) {
    if (ec == net::error::eof || ec == net::error::connection_reset ||
        ec == net::error::operation_aborted || ec == beast::error::timeout) {
      Close();
      return true;
    }
    return false;
  }

  void OnRead(beast::error_code ec, size_t n) {
    if (ec == net::error::eof && parser_->got_some()) {
      // The client ended its side within a request.
      parser_->put_eof(ec);
      if (!ec && parser_->is_done()) return OnRequest();
      return Fail(parser_->StatusFor(ec ? ec : http::error::partial_message));
    }
    if (Closed(ec)) return;
    if (ec) return Close();
    buffer_.commit(n);
    if (awaiting_first_byte_) {
      awaiting_first_byte_ = false;
      deadline_ = std::chrono::steady_clock::now() + limits().request_time;
    }
    Parse();
  }

  void OnRequest() {
    // A connection closed to make room may have had its request arrive
    // meanwhile; it is not answered.
    if (!shared_->connections.Busy(&place_)) return Close();
    ++answered_;
    auto req = std::make_shared<Request>(std::move(parser_->request()));
    req->remote_addr = remote_;
    keep_alive_ =
        parser_->keep_alive() && !outsider_ && !parser_->must_close() && !body_skipped_;
    // What the request left behind must not stay with an idle connection.
    parser_.reset();
    if (buffer_.capacity() > kIdleBufferLimit) buffer_.shrink_to_fit();
    // Bytes of a next request sent ahead are counted when it is read on;
    // until then the share only shrinks, which never fails.
    shared_->unfinished.Hold(&held_, std::min(held_, buffer_.size()));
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
      shared_->handler(writer, *req);
    } catch (const std::exception& e) {
      return HandlerFailed(writer, *req, e.what());
    } catch (...) {
      return HandlerFailed(writer, *req, "unknown exception");
    }
    if (!writer.deferred()) return Send(writer);
    Watch();
  }

  // While a deferred answer is pending the connection goes on reading, so
  // that a client that hangs up is seen at once: its descriptor is closed
  // and the handler is told (PendingAnswer::WhenGone). What arrives
  // meanwhile is a next request sent ahead; it stays in the buffer for when
  // the answer has gone out, up to kAheadLimit. Past it (or past the budget
  // of unfinished bytes, where these count too) the rest waits in the
  // socket, and the hang-up is looked for instead (Probe).
  void Watch() {
    if (!pending_ || watching_) return;
    if (buffer_.size() >= kAheadLimit ||
        !shared_->unfinished.Hold(&held_, buffer_.size())) {
      return Probe();
    }
    const size_t room = kAheadLimit - buffer_.size();
    watching_ = true;
    // The handler's own limit bounds the wait, not the request time.
    Unlimit();
    stream_.async_read_some(
        buffer_.prepare(room),
        beast::bind_front_handler(&Session::OnWatch, shared_from_this()));
  }

  // Looks every kHangUpProbe for the client's end behind bytes not read,
  // which poll reports (POLLRDHUP) where a read cannot reach it.
  void Probe() {
    probe_.expires_after(kHangUpProbe);
    probe_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->pending_) return;
      pollfd p{self->stream_.socket().native_handle(), POLLRDHUP, 0};
      if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
        return self->Gone();
      }
      self->Watch();
    });
  }

  // The client hung up before its answer went out.
  void Gone() {
    std::exchange(pending_, nullptr)->Gone();
    Close();
  }

  void OnWatch(beast::error_code ec, size_t n) {
    watching_ = false;
    if (!ec) {
      buffer_.commit(n);
    } else if (ec != net::error::operation_aborted) {
      // Kept for the next request's read: the poller reports an end once,
      // and a read after it would wait for ever.
      ended_ = ec;
    }
    // The answer went out meanwhile: reading the next request takes over.
    if (std::exchange(read_after_watch_, false)) return Read();
    // The answer is being written; its end reads on.
    if (!pending_) return;
    if (ec) return Gone();
    Watch();
  }

  void HandlerFailed(Writer& writer, const Request& req, const char* what) {
    ReportHandlerFailure(req, what);
    BufferedResponse failed;
    ReplyError(failed, "Internal Server Error", 500);
    // A handler that deferred before it threw still owes the answer.
    if (writer.deferred()) {
      if (pending_) pending_->Answer(std::move(failed));
      return;
    }
    Send(failed);
  }

  void Send(BufferedResponse& answer) {
    pending_.reset();
    probe_.cancel();
    answer.Finish();
    const int status = answer.status();
    auto out = std::make_shared<Outgoing>();
    StartHead(out->head, version_, status);
    for (const auto& [name, value] : answer.headers().fields()) {
      // The server's own say on these.
      if (EqualFold(name, "Date") || EqualFold(name, "Content-Length") ||
          EqualFold(name, "Connection")) {
        continue;
      }
      AddField(out->head, name, value);
    }
    AddField(out->head, "Date", HttpDate());
    if (BodyAllowed(status)) {
      AddField(out->head, "Content-Length",
               std::to_string(std::as_const(answer).body().size()));
      if (!head_) out->body = answer.TakeBody();
    }
    // Each version's default needs no word.
    if (version_ == 10 && keep_alive_) AddField(out->head, "Connection", "keep-alive");
    if (version_ != 10 && !keep_alive_) AddField(out->head, "Connection", "close");
    out->head += "\r\n";
    Write(std::move(out), [self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->keep_alive_) return self->Close();
      self->shared_->connections.Idle(&self->place_);
      if (self->watching_) {
        // The read that watched for a hang-up is ended first; only one
        // read may be in flight.
        self->read_after_watch_ = true;
        self->stream_.socket().cancel(ec);
        return;
      }
      self->Read();
    });
  }

  // Answers a request the server could not read, then closes.
  void Fail(int status) {
    parser_.reset();
    shared_->unfinished.Hold(&held_, 0);
    auto out = std::make_shared<Outgoing>();
    StartHead(out->head, 11, status);
    AddField(out->head, "Content-Type", "text/plain; charset=utf-8");
    AddField(out->head, "Connection", "close");
    const auto reason = http::obsolete_reason(static_cast<http::status>(status));
    out->body = std::make_shared<const std::string>(
        fmt::format("{} {}", status, std::string_view(reason.data(), reason.size())));
    AddField(out->head, "Content-Length", std::to_string(out->body->size()));
    out->head += "\r\n";
    Write(std::move(out),
          [self = shared_from_this()](beast::error_code) { self->Close(); });
  }

  // Writes `out` piece by piece, each within the write stall time: a slow
  // reader is served at its pace, one that reads nothing is given up on.
  void Write(std::shared_ptr<Outgoing> out, std::function<void(beast::error_code)> done) {
    Limit(Clock::now() + limits().write_stall);
    const std::array<net::const_buffer, 2> rest = out->Rest();
    stream_.async_write_some(
        rest, [self = shared_from_this(), out = std::move(out), done = std::move(done)](
                  beast::error_code ec, size_t n) mutable {
          out->sent += n;
          if (ec || out->sent == out->size()) {
            self->Unlimit();
            return done(ec);
          }
          self->Write(std::move(out), std::move(done));
        });
  }

  // Every time limit of the connection is kept by one timer: a limit moved
  // later is only noted, and the timer, firing early, waits on for it. So a
  // request and its answer arm no timer of their own (Beast's own limits
  // would arm and cancel one for every read and write). Past the limit the
  // connection closes, and what was in flight ends with operation_aborted.
  void Limit(Clock::time_point at) {
    limit_ = at;
    if (at < armed_for_) Arm(at);
  }
  void Unlimit() { limit_ = Clock::time_point::max(); }
  void Arm(Clock::time_point at) {
    armed_for_ = at;
    watchdog_.expires_at(at);
    watchdog_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;  // armed anew, or closed
      self->armed_for_ = Clock::time_point::max();
      if (self->limit_ == Clock::time_point::max()) return;
      if (Clock::now() < self->limit_) return self->Arm(self->limit_);
      self->Close();
    });
  }

  void Close() {
    watchdog_.cancel();
    probe_.cancel();
    shared_->connections.Leave(&place_);
    shared_->unfinished.Hold(&held_, 0);
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  const std::shared_ptr<Shared> shared_;
  std::string remote_;
  std::shared_ptr<void> outsider_;  // the outsider's ticket; null when admitted
  ConnectionTable::Place place_;    // guarded by the table's lock
  size_t held_ = 0;                 // this connection's unfinished bytes
  std::chrono::steady_clock::time_point deadline_;  // of the request being read
  net::steady_timer watchdog_;                      // of Limit
  Clock::time_point limit_ = Clock::time_point::max();
  Clock::time_point armed_for_ = Clock::time_point::max();  // the watchdog's wait
  bool awaiting_first_byte_ = false;
  bool body_skipped_ = false;
  uint64_t answered_ = 0;
  std::shared_ptr<Pending> pending_;  // the deferred answer of this request
  net::steady_timer probe_;           // of Probe
  bool watching_ = false;             // a read of Watch is in flight
  bool read_after_watch_ = false;     // it ends for the next request's read
  beast::error_code ended_;           // how the watch saw the connection end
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
  Admission admitted;
  std::shared_ptr<Shared> shared;
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<common::Error> fatal;
  std::chrono::milliseconds backoff{0};
  net::steady_timer retry{ioc};
  common::UniqueFd spare;  // see OutOfDescriptors

  Impl(std::string a, Handler h, Admission adm, ServerLimits limits)
      : addr(std::move(a)),
        admitted(std::move(adm)),
        shared(std::make_shared<Shared>(std::move(h), limits)) {}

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
    std::make_shared<Session>(std::move(socket), std::move(remote), shared,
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
      if (common::Status st = Listen(); !st.ok()) return st.error();
    }
    const unsigned n = std::max(2u, std::thread::hardware_concurrency());
    const ServerLimits& limits = shared->limits;
    shared->connections.SetCap(
        limits.max_connections
            ? limits.max_connections
            : ProcessConnectionCap(kManagerDescriptors + kLogDescriptors, n));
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
