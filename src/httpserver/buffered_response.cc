/*
 * Collects a handler's answer in memory, with the body either in a string of its own or in a
 * shared immutable one. Share moves the first into the second; asking for a writable body copies
 * it back, so other holders keep their bytes.
 */
#include "httpserver/buffered_response.h"

#include <cstdio>
#include <utility>

#include "httpserver/sniff.h"

namespace tovo_mg::httpserver {

void BufferedResponse::WriteHeader(int status) {
  if (status_ != 0) {
    // A second status is a handler bug; the first one stands.
    std::fprintf(stderr, "http: superfluous response.WriteHeader call (status %d)\n",
                 status);
    return;
  }
  status_ = status;
}

bool BufferedResponse::Write(std::string_view bytes) {
  if (status_ == 0) status_ = 200;
  body().append(bytes);
  return true;
}

std::string& BufferedResponse::body() {
  // The exchanged pointer lives until the copy is done, even if this answer was its last holder.
  if (shared_body_) body_ = *std::exchange(shared_body_, nullptr);
  return body_;
}

void BufferedResponse::Share() {
  if (!shared_body_) shared_body_ = std::make_shared<const std::string>(std::move(body_));
  body_.clear();
}

std::shared_ptr<const std::string> BufferedResponse::TakeBody() {
  if (shared_body_) return shared_body_;
  return std::make_shared<const std::string>(std::move(body_));
}

void BufferedResponse::Finish() {
  // as_const picks the read-only overload; the writable one would copy a shared body and end the
  // sharing.
  const std::string& b = std::as_const(*this).body();
  if (!b.empty() && !headers_.Has("Content-Type")) {
    headers_.Set("Content-Type", DetectContentType(b));
  }
}

}  // namespace tovo_mg::httpserver
