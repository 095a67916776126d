#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "httpserver/http.h"

namespace tovo_mg::httpserver {

// A ResponseWriter that keeps the whole answer in memory: the server sends it
// in one piece once the handler returns, and tests read it directly. Owned by
// whoever runs the handler; not thread-safe. Once shared (Share), its body is
// immutable and copies of the answer hold the same bytes, so one answer can
// go to many clients without a copy each.
class BufferedResponse : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view bytes) override;

  // The status sent: 200 when the handler wrote without setting one.
  int status() const { return status_ == 0 ? 200 : status_; }
  bool wrote_header() const { return status_ != 0; }
  const Headers& headers() const { return headers_; }
  Headers& headers() { return headers_; }
  const std::string& body() const { return shared_body_ ? *shared_body_ : body_; }
  // Writable: a shared body is copied first.
  std::string& body();

  // Makes the body immutable and shared by every copy of this answer.
  void Share();
  // The body for sending; this answer keeps a shared body, or loses its own.
  std::shared_ptr<const std::string> TakeBody();

  // Fills in what the server derives when the handler did not set it: the
  // content type sniffed from the body's first bytes.
  void Finish();

 private:
  Headers headers_;
  int status_ = 0;
  std::string body_;
  std::shared_ptr<const std::string> shared_body_;  // when set, body_ is empty
};

}  // namespace tovo_mg::httpserver
