/*
 * Settles the race between a handler's answer and the client's hang-up: whichever of Answer and
 * Gone first sets the atomic flag wins. Answer, WhenGone and After post their work to the strand,
 * while Gone must already run there.
 */
#include "httpserver/deferred_answer.h"

#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <utility>

#include "httpserver/buffered_response.h"

namespace tovo_mg::httpserver {

namespace net = boost::asio;

// timer_ takes the member strand_, as the parameter has been moved from by then.
DeferredAnswer::DeferredAnswer(net::any_io_executor strand, Send send)
    : strand_(std::move(strand)), send_(std::move(send)), timer_(strand_) {}

bool DeferredAnswer::Answer(BufferedResponse answer) {
  if (answered_.exchange(true)) return false;
  auto a = std::make_shared<BufferedResponse>(std::move(answer));
  net::post(strand_, [self = shared_from_this(), a] {
    self->timer_.cancel();
    self->gone_fn_ = nullptr;
    self->send_(*a);
  });
  return true;
}

void DeferredAnswer::WhenGone(std::function<void()> fn) {
  net::post(strand_, [self = shared_from_this(), fn = std::move(fn)]() mutable {
    // Gone has already run and will not call a closure stored now.
    if (self->gone_) return fn();
    if (!self->answered_) self->gone_fn_ = std::move(fn);
  });
}

void DeferredAnswer::Gone() {
  gone_ = true;
  if (answered_.exchange(true)) return;  // its write fails and closes
  timer_.cancel();
  if (auto fn = std::exchange(gone_fn_, nullptr)) fn();
}

void DeferredAnswer::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  net::post(strand_, [self = shared_from_this(), delay, fn = std::move(fn)]() mutable {
    if (self->answered_) return;
    self->timer_.expires_after(delay);
    self->timer_.async_wait([self, fn = std::move(fn)](boost::system::error_code ec) {
      // A wait that expired just before cancel() still arrives without an error, so the flag is
      // checked again.
      if (!ec && !self->answered_) fn();
    });
  });
}

}  // namespace tovo_mg::httpserver
