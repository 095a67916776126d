// Fuzzes "Accept" and "Accept-Encoding" negotiation: the input's first line is
// the Accept header, the rest Accept-Encoding. Whatever comes in, the answer
// is one of the four formats with its matching content type.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "metrics/negotiation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string_view accept = input.substr(0, nl);
  const std::string_view encoding =
      nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  const tovo_mg::metrics::Negotiated n = tovo_mg::metrics::Negotiate(accept);
  const bool text =
      n.content_type.starts_with("text/plain; version=0.0.4; charset=utf-8; escaping=");
  if ((n.format == tovo_mg::metrics::Format::kText) != text) std::abort();
  if (!n.content_type.ends_with("; escaping=values") &&
      !n.content_type.ends_with("; escaping=underscores") &&
      !n.content_type.ends_with("; escaping=dots") &&
      !n.content_type.ends_with("; escaping=allow-utf-8")) {
    std::abort();
  }
  (void)tovo_mg::metrics::AcceptsGzip(encoding);
  return 0;
}
