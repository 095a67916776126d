#include "httpserver/request_parser.h"

#include <boost/beast/http/error.hpp>
#include <vector>

namespace httpserver {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The codings of every Transfer-Encoding field, in order, without
// parameters.
std::vector<std::string_view> Codings(const Headers& headers) {
  std::vector<std::string_view> codings;
  for (const auto& [name, value] : headers.fields()) {
    if (!EqualFold(name, "Transfer-Encoding")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest =
          comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      item = Trim(item.substr(0, item.find(';')));
      if (!item.empty()) codings.push_back(item);
    }
  }
  return codings;
}

}  // namespace

RequestParser::RequestParser() {
  header_limit(static_cast<std::uint32_t>(kHeaderLimit));
  body_limit(kBodyLimit);
}

void RequestParser::Refuse(int status, beast::error_code& ec) {
  status_ = status;
  ec = http::error::bad_value;
}

int RequestParser::StatusFor(const beast::error_code& ec) const {
  if (status_ != 0) return status_;
  if (ec == http::error::header_limit) return 431;
  return 400;
}

void RequestParser::on_request_impl(http::verb, beast::string_view method_str,
                                    beast::string_view target, int version,
                                    beast::error_code&) {
  request_.method = std::string(method_str);
  request_.target = std::string(target);
  request_.version = version;
}

void RequestParser::on_field_impl(http::field, beast::string_view name,
                                  beast::string_view value, beast::error_code& ec) {
  // Trailers arrive here too, after the body: they count against the same
  // limits as the header.
  field_bytes_ += name.size() + value.size();
  if (++fields_ > kMaxHeaderFields || field_bytes_ > kHeaderLimit) {
    return Refuse(431, ec);
  }
  if (is_header_done()) return;  // trailers are not kept
  request_.headers.Add(std::string_view(name.data(), name.size()),
                       std::string_view(value.data(), value.size()));
}

void RequestParser::on_header_impl(beast::error_code& ec) {
  const Headers& h = request_.headers;
  if (request_.version == 11 && !h.Has("Host")) return Refuse(400, ec);

  const auto codings = Codings(h);
  if (!codings.empty()) {
    size_t chunked = 0;
    for (auto c : codings) {
      if (EqualFold(c, "chunked")) {
        ++chunked;
      } else if (!EqualFold(c, "gzip") && !EqualFold(c, "x-gzip") &&
                 !EqualFold(c, "deflate") && !EqualFold(c, "compress") &&
                 !EqualFold(c, "x-compress")) {
        return Refuse(501, ec);
      }
    }
    // Without a final "chunked" the body's end is unknown; a request that
    // ran on to the close would be read as the start of the next one.
    if (chunked != 1 || !EqualFold(codings.back(), "chunked")) return Refuse(400, ec);
  }

  if (h.Has("Expect")) {
    if (!EqualFold(Trim(h.Get("Expect")), "100-continue")) return Refuse(417, ec);
    expect_continue_ = request_.version == 11;
  }
}

void RequestParser::on_chunk_header_impl(std::uint64_t, beast::string_view extensions,
                                         beast::error_code& ec) {
  extension_bytes_ += extensions.size();
  if (extension_bytes_ > kMaxChunkExtensions) Refuse(400, ec);
}

}  // namespace httpserver
