/*
 * Cleans a request's path, then answers with a redirect, a registered handler or a 404. Serve
 * redirects when the cleaned path differs from the received one, so Match sees canonical paths
 * only, and Handle refuses patterns in any other form. The path arrives decoded, so EscapePath
 * encodes it again for the Location, while the raw query is appended as it came.
 */
#include "httpserver/mux.h"

#include <cctype>
#include <vector>

namespace tovo_mg::httpserver {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  const bool trailing = p.back() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The start may equal p.size(), where substr gives an empty piece: "/a/" is cut at i = 0, 1 and
  // 3 into "", "a" and "".
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      // With nothing left to remove, ".." is dropped, so the result stays at or below the root:
      // "/../../a" gives "/a".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  if (trailing) out += '/';
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned: a negative char is undefined for isalnum and would index kHex
  // below zero. Byte 0xC3 becomes "%C3".
  for (unsigned char c : path) {
    if (std::isalnum(c) ||
        std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

common::Status ServeMux::Handle(const std::string& pattern, Handler handler) {
  if (pattern.empty() || pattern[0] != '/') {
    return common::Error("invalid pattern \"" + pattern +
                         "\": a path must start with \"/\"");
  }
  if (CleanPath(pattern) != pattern) {
    return common::Error("invalid pattern \"" + pattern +
                         "\": the path is not in canonical form");
  }
  if (patterns_.count(pattern) != 0) {
    return common::Error("pattern \"" + pattern + "\" is already registered");
  }
  patterns_.emplace(pattern, std::move(handler));
  return {};
}

// An exact pattern wins at once; otherwise the longest prefix that ends in a slash does, so
// "/tree/a" goes to "/tree/" rather than "/". The result points into patterns_, and null means
// that nothing matched.
const Handler* ServeMux::Match(const std::string& path) const {
  if (auto it = patterns_.find(path); it != patterns_.end()) return &it->second;
  const Handler* best = nullptr;
  size_t best_len = 0;
  for (const auto& [pattern, handler] : patterns_) {
    // back() needs a pattern that is not empty, which Handle ensures.
    if (pattern.back() == '/' && pattern.size() > best_len &&
        path.compare(0, pattern.size(), pattern) == 0) {
      best = &handler;
      best_len = pattern.size();
    }
  }
  return best;
}

// The longest Location the multiplexer redirects to. The target it cleans
// comes from the client; a redirect that long is no use to anyone, and the
// answer's header must stay small.
constexpr size_t kMaxLocation = 8 << 10;

void Redirect(ResponseWriter& w, const Request& r, const std::string& location) {
  if (location.size() > kMaxLocation) {
    ReplyError(w, "414 URI Too Long", 414);
    return;
  }
  w.Header().Set("Location", location);
  const bool note = r.method == "GET" || r.method == "HEAD";
  if (note) w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(301);
  if (note && r.method == "GET") {
    // The location goes into a quoted HTML attribute, and EscapePath leaves "&" and "'" as they
    // are, so they are escaped here.
    std::string escaped;
    for (char c : location) {
      switch (c) {
        case '&':
          escaped += "&amp;";
          break;
        case '<':
          escaped += "&lt;";
          break;
        case '>':
          escaped += "&gt;";
          break;
        case '"':
          escaped += "&#34;";
          break;
        case '\'':
          escaped += "&#39;";
          break;
        default:
          escaped += c;
      }
    }
    w.Write("<a href=\"" + escaped + "\">Moved Permanently</a>.\n\n");
  }
}

void ServeMux::Serve(ResponseWriter& w, const Request& r) const {
  // A path without a leading slash gains one, so it differs from r.path below and is redirected:
  // "a" goes to "/a".
  std::string rooted = r.path.empty() || r.path[0] != '/' ? "/" + r.path : r.path;
  std::string clean = CleanPath(rooted);
  auto with_query = [&](const std::string& p) {
    std::string loc = EscapePath(p);
    if (!r.raw_query.empty()) loc += "?" + r.raw_query;
    return loc;
  };
  if (clean != r.path) {
    Redirect(w, r, with_query(clean));
    return;
  }
  // "/dir" reaches a "/dir/" subtree through a redirect, unless "/dir" has a
  // route of its own.
  if (patterns_.count(clean) == 0 && patterns_.count(clean + "/") != 0) {
    Redirect(w, r, with_query(clean + "/"));
    return;
  }
  if (const Handler* h = Match(clean)) {
    (*h)(w, r);
    return;
  }
  ReplyError(w, "404 page not found", 404);
}

}  // namespace tovo_mg::httpserver
