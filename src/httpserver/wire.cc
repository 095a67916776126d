/*
 * Turns request targets and peer addresses into strings for handlers, and builds answer heads as
 * plain text. ParseTarget splits off the query, then has PercentDecode work on the path alone.
 * StartHead begins a head and AddField appends to the same string; the blank line that ends the
 * head is left to the caller.
 */
#include "httpserver/wire.h"

#include <fmt/format.h>

#include <boost/beast/http/status.hpp>
#include <ctime>

namespace tovo_mg::httpserver {

namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) {
    return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  }
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

bool PercentDecode(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      *out += in[i];
      continue;
    }
    // Both digits must be present: "%4" fails, as 0 + 2 >= 2, while "%41" passes and gives "A".
    if (i + 2 >= in.size()) return false;
    const int hi = HexVal(in[i + 1]), lo = HexVal(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

bool ParseTarget(std::string_view target, std::string* path, std::string* query) {
  // The leading slash is checked so that a "://" inside the query of an origin-form target isn't
  // taken for a scheme.
  if (auto scheme = target.find("://");
      scheme != std::string_view::npos && target[0] != '/') {
    auto slash = target.find('/', scheme + 3);
    target =
        slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (target.empty() || (target[0] != '/' && target != "*")) return false;
  std::string_view raw_path = target;
  query->clear();
  // The split comes before decoding, so an escaped %3F becomes a question mark in the path and
  // doesn't start the query.
  if (auto q = target.find('?'); q != std::string_view::npos) {
    raw_path = target.substr(0, q);
    *query = std::string(target.substr(q + 1));
  }
  return PercentDecode(raw_path, path);
}

// The returned reference is to this thread's own string, which a later call may rewrite.
const std::string& HttpDate() {
  thread_local std::time_t formatted_at = -1;
  thread_local std::string date;
  const std::time_t now = std::time(nullptr);
  if (now != formatted_at) {
    std::tm tm;
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    date = buf;
    formatted_at = now;
  }
  return date;
}

void StartHead(std::string& head, int version, int status) {
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  head.reserve(256);
  head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  head += std::to_string(status);
  head += ' ';
  head.append(reason.data(), reason.size());
  head += "\r\n";
}

void AddField(std::string& head, std::string_view name, std::string_view value) {
  head.append(name);
  head += ": ";
  head.append(value);
  head += "\r\n";
}

bool BodyAllowed(int status) {
  return !(status / 100 == 1 || status == 204 || status == 304);
}

}  // namespace tovo_mg::httpserver
