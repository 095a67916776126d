/*
 * Looks for a client's hang-up in one of two ways: a read into the connection's buffer or, when no
 * more may be buffered, a timer followed by a poll of the socket. Watch picks the way, and
 * completions lead back to it until Stop clears watching_ or HungUp ends the watch. Handlers
 * capture `this`, so they also carry the connection's shared_ptr, which keeps the owner of this
 * object alive.
 */
#include "httpserver/hang_up_watch.h"

#include <poll.h>

#include <boost/asio/error.hpp>
#include <utility>

namespace tovo_mg::httpserver {

namespace beast = boost::beast;
namespace net = boost::asio;

HangUpWatch::HangUpWatch(beast::tcp_stream& stream, beast::flat_buffer& buffer)
    : stream_(stream), buffer_(buffer), probe_(stream.get_executor()) {}

void HangUpWatch::Start(std::shared_ptr<Watched> connection) {
  watching_ = true;
  Watch(std::move(connection));
}

void HangUpWatch::Stop() {
  watching_ = false;
  probe_.cancel();
}

bool HangUpWatch::EndRead() {
  if (!reading_) return false;
  read_next_ = true;
  beast::error_code ec;
  // The cancelled read still completes through OnRead, which finds read_next_ set and hands over
  // to ReadNext.
  stream_.socket().cancel(ec);
  return true;
}

void HangUpWatch::Close() { probe_.cancel(); }

void HangUpWatch::Watch(std::shared_ptr<Watched> connection) {
  if (!watching_ || reading_) return;
  if (buffer_.size() >= kAheadLimit || !connection->ReadAhead(buffer_.size())) {
    return Probe(std::move(connection));
  }
  reading_ = true;
  stream_.async_read_some(
      buffer_.prepare(kAheadLimit - buffer_.size()),
      [this, connection = std::move(connection)](beast::error_code ec, size_t n) mutable {
        OnRead(std::move(connection), ec, n);
      });
}

void HangUpWatch::Probe(std::shared_ptr<Watched> connection) {
  probe_.expires_after(kHangUpProbe);
  probe_.async_wait(
      [this, connection = std::move(connection)](beast::error_code ec) mutable {
        // Stop may come when the timer has expired and this handler is already queued; cancel no
        // longer reaches it then, so watching_ is checked too.
        if (ec || !watching_) return;
        pollfd p{stream_.socket().native_handle(), POLLRDHUP, 0};
        if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
          return HungUp(std::move(connection));
        }
        Watch(std::move(connection));
      });
}

void HangUpWatch::OnRead(std::shared_ptr<Watched> connection, beast::error_code ec,
                         size_t n) {
  reading_ = false;
  if (!ec) {
    // Committed before the returns below, so bytes that arrived while the answer went out stay
    // buffered for the next request.
    buffer_.commit(n);
  } else if (ec != net::error::operation_aborted) {
    ended_ = ec;
  }
  // The answer went out meanwhile.
  if (std::exchange(read_next_, false)) return connection->ReadNext();
  // The answer is being written; its end reads on.
  if (!watching_) return;
  if (ec) return HungUp(std::move(connection));
  Watch(std::move(connection));
}

void HangUpWatch::HungUp(std::shared_ptr<Watched> connection) {
  watching_ = false;
  connection->Gone();
}

}  // namespace tovo_mg::httpserver
