#pragma once

// Compression into the gzip format, as a stream: bytes in, compressed bytes
// out to a sink as they are produced.

#include <zlib.h>

#include <functional>
#include <memory>
#include <string_view>

#include "common/error.h"

namespace tovo_mg::common {

// Owns one zlib stream; ended when dropped. Owned by one writer; not
// thread-safe.
class GzipWriter {
 public:
  // Takes each piece of compressed output; an error stops the stream.
  using Sink = std::function<Status(std::string_view compressed)>;

  // A writer at zlib's default level, or the error when zlib cannot set up
  // its stream (out of memory).
  static Result<std::unique_ptr<GzipWriter>> New(Sink sink);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // Once the sink failed, these return its error without compressing more.
  Status Write(std::string_view bytes);
  // Flushes what is left and the gzip trailer; nothing may be written after.
  Status Finish();

 private:
  explicit GzipWriter(Sink sink) : sink_(std::move(sink)) {}
  Status Deflate(std::string_view in, int flush);

  Sink sink_;
  Status failed_;  // the sink's first error
  z_stream zs_{};
};

}  // namespace tovo_mg::common
