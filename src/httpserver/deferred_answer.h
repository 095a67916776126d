#pragma once

// The answer a handler gives after it returned (ResponseWriter::Defer), as
// its connection keeps it. Private to the server: it brings in Asio.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "httpserver/http.h"

namespace tovo_mg::httpserver {

// The promise of one deferred answer. Its timer and hang-up closure live on
// the connection's strand, where `send` gets the answer, once. Shared by the
// connection and the handler's threads; thread-safe.
class DeferredAnswer : public PendingAnswer,
                       public std::enable_shared_from_this<DeferredAnswer> {
 public:
  // Sends the answer on the connection; holds the connection until then.
  using Send = std::function<void(BufferedResponse&)>;

  DeferredAnswer(boost::asio::any_io_executor strand, Send send);

  bool Answer(BufferedResponse answer) override;
  void After(std::chrono::milliseconds delay, std::function<void()> fn) override;
  void WhenGone(std::function<void()> fn) override;

  // The client hung up before the answer went out. On the strand.
  void Gone();

 private:
  const boost::asio::any_io_executor strand_;
  const Send send_;
  boost::asio::steady_timer timer_;  // used on the strand only
  std::atomic<bool> answered_{false};
  // Used on the strand only. Dropped once the answer is given: it may hold
  // what holds this promise.
  std::function<void()> gone_fn_;
  bool gone_ = false;  // used on the strand only
};

}  // namespace tovo_mg::httpserver
