#include "common/gzip.h"

#include <string>

namespace tovo_mg::common {
namespace {

Error ZlibError(const char* what, int code, const z_stream& zs) {
  std::string text = "gzip: ";
  text += what;
  text += ": ";
  text += zs.msg != nullptr ? zs.msg : zError(code);
  return Error(std::move(text));
}

}  // namespace

Result<std::unique_ptr<GzipWriter>> GzipWriter::New(Sink sink) {
  std::unique_ptr<GzipWriter> w(new GzipWriter(std::move(sink)));
  // Window bits 15 plus 16 asks zlib for a gzip header and trailer instead
  // of the zlib ones.
  const int rc = deflateInit2(&w->zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                              Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    Error err = ZlibError("init", rc, w->zs_);
    w->zs_.state = nullptr;  // nothing for the destructor to end
    return err;
  }
  return w;
}

GzipWriter::~GzipWriter() {
  if (zs_.state != nullptr) deflateEnd(&zs_);
}

Status GzipWriter::Write(std::string_view bytes) {
  if (!failed_.ok()) return failed_;
  if (bytes.empty()) return {};
  return Deflate(bytes, Z_NO_FLUSH);
}

Status GzipWriter::Finish() {
  if (!failed_.ok()) return failed_;
  return Deflate({}, Z_FINISH);
}

Status GzipWriter::Deflate(std::string_view in, int flush) {
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs_.avail_in = static_cast<uInt>(in.size());
  char buf[64 * 1024];
  int rc;
  // Drain until zlib has taken all input (or, at the end, written the
  // trailer).
  do {
    zs_.next_out = reinterpret_cast<Bytef*>(buf);
    zs_.avail_out = sizeof buf;
    rc = deflate(&zs_, flush);
    if (rc == Z_STREAM_ERROR) return ZlibError("deflate", rc, zs_);
    const size_t have = sizeof buf - zs_.avail_out;
    if (have > 0) {
      if (Status err = sink_(std::string_view(buf, have)); !err.ok()) {
        // The stream lost these bytes: every later call fails the same way.
        failed_ = err;
        return err;
      }
    }
  } while (zs_.avail_out == 0);
  if (flush == Z_FINISH && rc != Z_STREAM_END) return ZlibError("finish", rc, zs_);
  return {};
}

}  // namespace tovo_mg::common
