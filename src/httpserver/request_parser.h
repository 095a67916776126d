#pragma once

// Reads one HTTP/1.x request into a Request with every part of it bounded.
// Private to the server: it brings in Beast.

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "httpserver/http.h"

namespace tovo_mg::httpserver {

// Request headers in all, trailers included: the usual server default.
inline constexpr size_t kHeaderLimit = 1 << 20;
// Header fields in all. Each field costs a few dozen bytes beyond its text;
// without a cap, 1 MiB of tiny fields would cost tens of MB per request.
// Real clients send a dozen.
inline constexpr size_t kMaxHeaderFields = 1000;
// Request body bytes (no handler reads bodies; they are counted and dropped).
inline constexpr uint64_t kBodyLimit = 1000000;
// Chunk extensions in all: dropped too, but they would otherwise let a
// client keep a connection busy with framing alone.
inline constexpr size_t kMaxChunkExtensions = 64 << 10;

// Owned by one connection, one request at a time; not thread-safe. A failed
// read leaves status() with the answer to give (0: the connection just
// closes).
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser();

  Request& request() { return request_; }
  bool expects_continue() const { return expect_continue_; }
  // HTTP/1.0 with Transfer-Encoding: its framing cannot be trusted past this
  // request, so the connection closes after the answer.
  bool must_close() const { return must_close_; }
  // Parses what `data` holds of the request, as put() does, and returns the
  // bytes used. Before the header is whole it also looks for a header line
  // that starts with a blank (obsolete line folding, or a blank line start
  // before the first field), which put() would quietly take in, and refuses
  // it with 400.
  size_t Feed(std::string_view data, boost::beast::error_code& ec);
  // The status a failed read is to be answered with; 0 when there is none.
  int status() const { return status_; }
  // Maps a read error from Beast or from this parser to the answer status.
  int StatusFor(const boost::beast::error_code& ec) const;

 private:
  void on_request_impl(boost::beast::http::verb method,
                       boost::beast::string_view method_str,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int,
                        boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field name,
                     boost::beast::string_view name_string,
                     boost::beast::string_view value,
                     boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code&) override {}
  size_t on_body_impl(boost::beast::string_view body,
                      boost::beast::error_code&) override {
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                            boost::beast::error_code& ec) override;
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                            boost::beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  void Refuse(int status, boost::beast::error_code& ec);

  // Where the look for folded lines stands: inside a line, at the start of
  // one, or after the CR that may begin the empty line ending the header.
  enum class Scan { kInLine, kLineStart, kLineStartCr, kDone };

  Request request_;
  size_t fields_ = 0;
  size_t field_bytes_ = 0;
  size_t extension_bytes_ = 0;
  bool expect_continue_ = false;
  bool must_close_ = false;
  int status_ = 0;
  Scan scan_ = Scan::kInLine;
  size_t scanned_ = 0;  // bytes of the unused input already looked at
};

}  // namespace tovo_mg::httpserver
