#include "httpserver/request_parser.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <vector>

namespace tovo_mg::httpserver {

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

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// RFC 3986 unreserved and sub-delims, and '%' of a pct-encoding: what a
// reg-name and the inside of an IP literal may hold (':' aside).
bool IsHostChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// Host = uri-host [ ":" port ]; an empty value is valid (a target without
// an authority). Blanks and control bytes are never part of it.
bool ValidHost(std::string_view host) {
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : host.substr(1, close - 1)) {
      if (c != ':' && !IsHostChar(c)) return false;
    }
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    const size_t colon = host.find(':');
    for (char c : host.substr(0, colon)) {
      if (!IsHostChar(c)) return false;
    }
    if (colon != std::string_view::npos) port = host.substr(colon + 1);
  }
  return std::all_of(port.begin(), port.end(), IsDigit);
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

size_t RequestParser::Feed(std::string_view data, beast::error_code& ec) {
  for (; scan_ != Scan::kDone && !is_header_done() && scanned_ < data.size();
       ++scanned_) {
    const char c = data[scanned_];
    switch (scan_) {
      case Scan::kInLine: {
        // Most bytes are inside a line: skip to its end at once.
        const size_t lf = data.find('\n', scanned_);
        if (lf == std::string_view::npos) {
          scanned_ = data.size() - 1;
        } else {
          scanned_ = lf;
          scan_ = Scan::kLineStart;
        }
        break;
      }
      case Scan::kLineStart:
        if (c == ' ' || c == '\t') {
          Refuse(400, ec);
          return 0;
        }
        scan_ = c == '\r' ? Scan::kLineStartCr : Scan::kInLine;
        break;
      case Scan::kLineStartCr:
        scan_ = c == '\n' ? Scan::kDone : Scan::kInLine;
        break;
      case Scan::kDone:
        break;
    }
  }
  const size_t used = put(boost::asio::buffer(data.data(), data.size()), ec);
  // The parser may take the request line before the fields are whole.
  scanned_ -= std::min(scanned_, used);
  return used;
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
  // RFC 9112 section 3.2: one valid Host, required from HTTP/1.1 clients.
  size_t hosts = 0;
  for (const auto& [name, value] : h.fields()) {
    if (!EqualFold(name, "Host")) continue;
    if (++hosts > 1 || !ValidHost(value)) return Refuse(400, ec);
  }
  if (request_.version == 11 && hosts == 0) return Refuse(400, ec);

  const auto codings = Codings(h);
  if (!codings.empty()) {
    // RFC 9112 section 6.1: an HTTP/1.0 message with Transfer-Encoding has
    // faulty framing; it is answered, then the connection closes.
    must_close_ = request_.version < 11;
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

}  // namespace tovo_mg::httpserver
