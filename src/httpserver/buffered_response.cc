#include "httpserver/buffered_response.h"

#include <cstdio>

#include "httpserver/sniff.h"

namespace httpserver {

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
  body_.append(bytes);
  return true;
}

void BufferedResponse::Finish() {
  if (!body_.empty() && !headers_.Has("Content-Type")) {
    headers_.Set("Content-Type", DetectContentType(body_));
  }
}

}  // namespace httpserver
