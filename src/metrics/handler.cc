#include "metrics/handler.h"

#include <zlib.h>

#include <memory>

#include "httpserver/timeout.h"
#include "metrics/negotiation.h"
#include "metrics/proto_format.h"
#include "metrics/text_format.h"

namespace metrics {
namespace {

// Longest part of an upstream error shown to the scraper; the log has it all.
constexpr size_t kMaxFailureText = 512;

// Sends the answer body family by family, through gzip when asked. Owned by
// one scrape; not thread-safe.
class BodyWriter {
 public:
  BodyWriter(httpserver::ResponseWriter& w, bool gzip) : w_(w), gzip_(gzip) {
    if (gzip_) {
      // 15 window bits + 16 selects the gzip wrapper.
      gzip_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                           Z_DEFAULT_STRATEGY) == Z_OK;
      zlib_ready_ = gzip_;
    }
  }
  ~BodyWriter() {
    if (zlib_ready_) deflateEnd(&zs_);
  }
  BodyWriter(const BodyWriter&) = delete;
  BodyWriter& operator=(const BodyWriter&) = delete;

  common::Status Write(std::string_view bytes) {
    if (!gzip_) return Send(bytes);
    return Deflate(bytes, Z_NO_FLUSH);
  }
  common::Status Finish() { return gzip_ ? Deflate({}, Z_FINISH) : common::Status(); }

 private:
  common::Status Send(std::string_view bytes) {
    if (bytes.empty() || w_.Write(bytes)) return {};
    return common::Error("the answer can no longer be sent: the client was "
                         "already answered after the time limit");
  }
  common::Status Deflate(std::string_view in, int flush) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    char buf[16384];
    std::string out;
    int rc;
    do {
      zs_.next_out = reinterpret_cast<Bytef*>(buf);
      zs_.avail_out = sizeof buf;
      rc = deflate(&zs_, flush);
      if (rc == Z_STREAM_ERROR) return common::Error("gzip: stream error");
      out.append(buf, sizeof buf - zs_.avail_out);
    } while (zs_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    return Send(out);
  }

  httpserver::ResponseWriter& w_;
  bool gzip_;
  bool zlib_ready_ = false;
  z_stream zs_{};
};

}  // namespace

std::string FormatDuration(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string frac = std::to_string(ms % 1000);
  frac = std::string(3 - frac.size(), '0') + frac;
  while (frac.back() == '0') frac.pop_back();
  return std::to_string(ms / 1000) + "." + frac + "s";
}

httpserver::Handler HandlerFor(Registry& registry, HandlerOpts opts) {
  auto log = [opts](const std::string& context, const common::Error& err) {
    if (opts.error_log) opts.error_log(context, err);
  };
  httpserver::Handler scrape = [&registry, log](httpserver::ResponseWriter& w,
                                                const httpserver::Request& r) {
    CollectContext context;
    auto abandoned = r.abandoned;
    context.abandoned = [abandoned] { return abandoned && abandoned->load(); };
    Gathered gathered = registry.Gather(context);
    if (gathered.error) log("error gathering metrics:", *gathered.error);
    if (context.upstream_failure) {
      std::string text = context.upstream_failure->text();
      if (text.size() > kMaxFailureText) text = text.substr(0, kMaxFailureText) + "...";
      httpserver::Error(w, text, 502);
      return;
    }

    const Negotiated neg = Negotiate(r.headers.Get("Accept"));
    const bool gzip = AcceptsGzip(r.headers.Get("Accept-Encoding"));
    w.Header().Set("Content-Type", neg.content_type);
    if (gzip) w.Header().Set("Content-Encoding", "gzip");
    w.WriteHeader(200);
    BodyWriter body(w, gzip);
    std::string chunk;
    for (const auto& family : gathered.families) {
      chunk.clear();
      common::Status err;
      if (neg.format == Format::kText) {
        AppendTextFamily(chunk, family);
      } else {
        err = AppendProtoFamily(chunk, family, neg.format);
      }
      if (!err) err = body.Write(chunk);
      if (err) log("error encoding and sending metric family:", *err);
    }
    if (auto err = body.Finish()) log("error encoding and sending metric family:", *err);
  };
  return httpserver::TimeoutHandler(
      std::move(scrape), opts.timeout,
      "Exceeded configured timeout of " + FormatDuration(opts.timeout) + ".\n");
}

}  // namespace metrics
