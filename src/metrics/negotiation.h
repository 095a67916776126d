#pragma once

#include <string>
#include <string_view>

namespace tovo_mg::metrics {

enum class Format { kText, kProtoDelimited, kProtoText, kProtoCompact };

struct Negotiated {
  Format format;
  std::string content_type;  // ends in "; escaping=<scheme>"
};

// Picks the exposition format from an "Accept" header: media ranges tried by
// quality, then specificity; the text format 0.0.4 unless a protobuf
// encoding or plain text is preferred. OpenMetrics is never chosen. Only the
// first 64 media ranges within the first 8 KiB count; the rest is ignored.
Negotiated Negotiate(std::string_view accept);

// True when an "Accept-Encoding" header lists gzip (quality not looked at)
// among its first 64 codings within the first 8 KiB.
bool AcceptsGzip(std::string_view accept_encoding);

}  // namespace tovo_mg::metrics
