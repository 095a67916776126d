#include "httpserver/connection.h"

#include <fmt/format.h>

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
#include "httpserver/deferred_answer.h"
#include "httpserver/hang_up_watch.h"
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

// One connection: read a request, run the handler, write the answer, and
// loop while the connection is kept alive. Handlers run on the I/O thread;
// one that must wait defers its answer (see ResponseWriter::Defer), and the
// connection watches for its client's hang-up meanwhile (HangUpWatch). Owned
// by the shared pointers of its pending operations; runs on its own strand,
// so not thread-safe but for Evict, which any thread may call.
class Connection : public Evictable,
                   public HangUpWatch::Watched,
                   public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(tcp::socket&& socket, std::string remote,
             std::shared_ptr<SharedState> shared, std::shared_ptr<void> outsider)
      : stream_(std::move(socket)),
        buffer_(kReadBufferLimit),
        shared_(std::move(shared)),
        remote_(std::move(remote)),
        outsider_(std::move(outsider)),
        deadline_(std::chrono::steady_clock::now() + shared_->limits.request_time),
        watchdog_(stream_.get_executor()),
        watch_(stream_, buffer_) {}

  ~Connection() override {
    shared_->connections.Leave(&place_);
    shared_->unfinished.Hold(&held_, 0);
  }

  // False when there is no room for it (and the caller drops it).
  bool Start() {
    if (!shared_->connections.Join(weak_from_this(), &place_)) return false;
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&Connection::Read, shared_from_this()));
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
    explicit Writer(std::shared_ptr<Connection> c) : connection_(std::move(c)) {}
    std::shared_ptr<PendingAnswer> Defer() override;
    bool deferred() const { return deferred_; }

   private:
    std::shared_ptr<Connection> connection_;
    bool deferred_ = false;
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
    if (watch_.ended()) return OnRead(watch_.ended(), 0);
    Limit(deadline_);
    stream_.async_read_some(
        buffer_.prepare(std::min(beast::read_size(buffer_, kReadSize),
                                 buffer_.max_size() - buffer_.size())),
        beast::bind_front_handler(&Connection::OnRead, shared_from_this()));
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
    watch_.Start(shared_from_this());
  }

  // What the hang-up watch asks of the connection and tells it.
  bool ReadAhead(size_t bytes) override {
    if (!shared_->unfinished.Hold(&held_, bytes)) return false;
    // The handler's own limit bounds the wait, not the request time.
    Unlimit();
    return true;
  }

  void Gone() override {
    std::exchange(pending_, nullptr)->Gone();
    Close();
  }

  void ReadNext() override { Read(); }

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
    watch_.Stop();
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
      if (self->watch_.EndRead()) return;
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
    watch_.Close();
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
  std::shared_ptr<DeferredAnswer> pending_;  // the deferred answer of this request
  HangUpWatch watch_;                        // while pending_ waits
  int version_ = 11;
  bool keep_alive_ = false;
  bool head_ = false;
};

std::shared_ptr<PendingAnswer> Connection::Writer::Defer() {
  deferred_ = true;
  connection_->pending_ = std::make_shared<DeferredAnswer>(
      connection_->stream_.get_executor(),
      [c = connection_](BufferedResponse& answer) { c->Send(answer); });
  return connection_->pending_;
}

}  // namespace

void ServeConnection(tcp::socket socket, std::string remote,
                     std::shared_ptr<SharedState> shared,
                     std::shared_ptr<void> outsider) {
  std::make_shared<Connection>(std::move(socket), std::move(remote), std::move(shared),
                               std::move(outsider))
      ->Start();
}

}  // namespace tovo_mg::httpserver
