#include "metrics/handler.h"

#include <memory>

#include "common/gzip.h"
#include "httpserver/timeout.h"
#include "metrics/negotiation.h"
#include "metrics/proto_format.h"
#include "metrics/text_format.h"

namespace metrics {
namespace {

// Longest part of an upstream error shown to the scraper; the log has it all.
constexpr size_t kMaxFailureText = 512;

// Sends the answer body family by family, through gzip when asked and
// ready. Owned by one scrape; not thread-safe.
class BodyWriter {
 public:
  BodyWriter(httpserver::ResponseWriter& w, bool gzip) : w_(w) {
    if (!gzip) return;
    auto writer = common::GzipWriter::New([this](std::string_view b) { return Send(b); });
    // Without a compressor the answer goes out plain, and says so.
    if (writer.ok()) gzip_ = std::move(writer).value();
  }
  bool compressed() const { return gzip_ != nullptr; }

  common::Status Write(std::string_view bytes) {
    return gzip_ ? gzip_->Write(bytes) : Send(bytes);
  }
  common::Status Finish() { return gzip_ ? gzip_->Finish() : common::Status(); }

 private:
  common::Status Send(std::string_view bytes) {
    if (bytes.empty() || w_.Write(bytes)) return {};
    return common::Error("the answer can no longer be sent: the client was "
                         "already answered after the time limit");
  }

  httpserver::ResponseWriter& w_;
  std::unique_ptr<common::GzipWriter> gzip_;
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
    BodyWriter body(w, AcceptsGzip(r.headers.Get("Accept-Encoding")));
    w.Header().Set("Content-Type", neg.content_type);
    if (body.compressed()) w.Header().Set("Content-Encoding", "gzip");
    w.WriteHeader(200);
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
