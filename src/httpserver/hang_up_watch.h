#pragma once

// How a connection whose answer is deferred learns that its client hung up.
// Private to the server: it brings in Beast.

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

namespace tovo_mg::httpserver {

// Bytes of requests sent ahead that a connection reads while its answer is
// deferred: many pipelined requests, little memory.
inline constexpr size_t kAheadLimit = 64 << 10;
// How often a connection past kAheadLimit is looked at for a hang-up.
inline constexpr std::chrono::milliseconds kHangUpProbe{500};

// While a deferred answer is pending the connection goes on reading, so that
// a client that hangs up is seen at once: its descriptor is closed and the
// handler is told (PendingAnswer::WhenGone). What arrives meanwhile is a next
// request sent ahead; it stays in the connection's buffer for when the answer
// has gone out, up to kAheadLimit. Past it (or past the budget of unfinished
// bytes, where these count too) the rest waits in the socket, and the
// hang-up is looked for every kHangUpProbe instead: poll reports the
// client's end (POLLRDHUP) behind bytes a read cannot reach.
//
// Owned by its connection, whose stream and buffer it reads into; used on
// the connection's strand only.
class HangUpWatch {
 public:
  // The connection as its watch sees it; called on the connection's strand.
  class Watched {
   public:
    virtual ~Watched() = default;
    // Whether the connection may hold `bytes` read ahead within the budget
    // of unfinished bytes. When it may, the handler's own limit bounds the
    // wait: the connection lifts its request time.
    virtual bool ReadAhead(size_t bytes) = 0;
    // The client hung up, or its connection failed, before the answer went
    // out.
    virtual void Gone() = 0;
    // The read that EndRead ended is over: reading the next request takes
    // over.
    virtual void ReadNext() = 0;
  };

  HangUpWatch(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer);

  // The answer is deferred: watches until Stop. What the watch has in
  // flight holds `connection`.
  void Start(std::shared_ptr<Watched> connection);
  // The answer goes out: no more watching.
  void Stop();
  // Once the answer went out: ends a read of the watch still in flight, and
  // false when there is none. Only one read may be in flight, so the next
  // request's read waits for ReadNext.
  bool EndRead();
  // The connection closes; a read in flight ends with its socket.
  void Close();
  // How a read of the watch saw the connection end, kept for the next
  // request's read: the poller reports an end once, and a read after it
  // would wait for ever.
  const boost::beast::error_code& ended() const { return ended_; }

 private:
  void Watch(std::shared_ptr<Watched> connection);
  void Probe(std::shared_ptr<Watched> connection);
  void OnRead(std::shared_ptr<Watched> connection, boost::beast::error_code ec, size_t n);
  void HungUp(std::shared_ptr<Watched> connection);

  boost::beast::tcp_stream& stream_;
  boost::beast::flat_buffer& buffer_;
  boost::asio::steady_timer probe_;
  bool watching_ = false;   // from Start to Stop
  bool reading_ = false;    // a read of the watch is in flight
  bool read_next_ = false;  // it ends for the next request's read
  boost::beast::error_code ended_;
};

}  // namespace tovo_mg::httpserver
