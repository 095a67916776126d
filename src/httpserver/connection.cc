#include "httpserver/connection.h"

#include <fmt/format.h>
#include <poll.h>

#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>
#include <utility>

#include "httpserver/buffered_response.h"
#include "httpserver/request_parser.h"
#include "httpserver/wire.h"

namespace tovo_mg::httpserver {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// The most a connection's read buffer holds: a whole header, and room for
// the body bytes in flight. A chunk-size line or trailer that never ends
// fills it and gets 400.
constexpr size_t kReadBufferLimit = kHeaderLimit + (64 << 10);
// A buffer grown past this by a large request is given back once the
// request is read, so an idle connection holds little.
constexpr size_t kIdleBufferLimit = 64 << 10;
// The most one read asks for, as Beast's own reads do.
constexpr size_t kReadSize = 64 << 10;
// Bytes of requests sent ahead that a connection reads while its answer is
// pending (see Session::Watch): many pipelined requests, little memory.
constexpr size_t kAheadLimit = 64 << 10;
// How often a connection past kAheadLimit is looked at for a hang-up.
constexpr std::chrono::milliseconds kHangUpProbe{500};

// One connection: read a request, run the handler, write the answer, and
// loop while the connection is kept alive. Handlers run on the I/O thread;
// one that must wait defers its answer (see ResponseWriter::Defer). Owned by
// the shared pointers of its pending operations; runs on its own strand, so
// not thread-safe but for Evict, which any thread may call.
class Session : public Evictable, public std::enable_shared_from_this<Session> {
 public:
  using Clock = std::chrono::steady_clock;

  Session(tcp::socket&& socket, std::string remote, std::shared_ptr<SharedState> shared,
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
  // Lives on the stack of the request's handling; used by the handler's
  // thread only.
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
  // Shared by the session and the handler's threads; thread-safe.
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
  const std::shared_ptr<SharedState> shared_;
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

void ServeConnection(tcp::socket socket, std::string remote,
                     std::shared_ptr<SharedState> shared,
                     std::shared_ptr<void> outsider) {
  std::make_shared<Session>(std::move(socket), std::move(remote), std::move(shared),
                            std::move(outsider))
      ->Start();
}

}  // namespace tovo_mg::httpserver
