/*
 * Chooses a response format and content type from the Accept header and looks for gzip in
 * Accept-Encoding. Both entry points split their header with ListItems, which bounds the work.
 * Negotiate then walks the ranges that ParseAccept has ordered by preference and returns at the
 * first one it can serve, carrying the escaping scheme along from range to range.
 */
#include "metrics/negotiation.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <vector>

namespace tovo_mg::metrics {
namespace {

constexpr std::string_view kTextType = "text/plain; version=0.0.4; charset=utf-8";
// Ends in "encoding=" so that the matched encoding name can be appended directly.
constexpr std::string_view kProtoType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=";

// How much of "Accept" and "Accept-Encoding" is read. Real clients send a
// few ranges in well under 1 KiB; a header of a megabyte of ranges would
// otherwise cost a scrape hundreds of milliseconds and tens of megabytes.
constexpr size_t kMaxListBytes = 8 << 10;
constexpr size_t kMaxListItems = 64;

// The list items of `header` within the bounds above, in order; an item the
// byte bound cuts in two is left out with the rest.
std::vector<std::string_view> ListItems(std::string_view header) {
  std::vector<std::string_view> items;
  const bool cut = header.size() > kMaxListBytes;
  if (cut) header = header.substr(0, kMaxListBytes);
  size_t pos = 0;
  // The `<=` lets a last empty item through: "a," gives "a" and "", and an empty header gives one
  // empty item. Callers have to cope with these.
  while (pos <= header.size() && items.size() < kMaxListItems) {
    size_t comma = header.find(',', pos);
    if (comma == std::string_view::npos) {
      // With no further comma inside the bound there is no telling whether the item is whole, so
      // it is dropped. In an uncut header the last item simply runs to the end.
      if (cut) break;
      comma = header.size();
    }
    items.push_back(header.substr(pos, comma - pos));
    pos = comma + 1;
  }
  return items;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct MediaRange {
  std::string type;
  std::string subtype;
  double q = 1;
  std::map<std::string, std::string> params;
};

std::vector<MediaRange> ParseAccept(std::string_view header) {
  std::vector<MediaRange> out;
  for (std::string_view item : ListItems(header)) {
    std::string_view part = Trim(item);
    if (part.empty()) continue;
    MediaRange m;
    size_t semi = part.find(';');
    std::string_view range = Trim(part.substr(0, semi));
    if (range == "*") range = "*/*";
    const size_t slash = range.find('/');
    // Type and subtype are lowercased so that Negotiate can compare them exactly. A range without
    // a slash, such as "text", gets the subtype "*".
    m.type = Lower(Trim(range.substr(0, slash)));
    m.subtype =
        slash == std::string_view::npos ? "*" : Lower(Trim(range.substr(slash + 1)));
    // Each round takes the text between two semicolons. `semi` moves on before the check for "=",
    // so a parameter without one is skipped without stalling the loop.
    while (semi != std::string_view::npos) {
      const size_t next = part.find(';', semi + 1);
      std::string_view param =
          part.substr(semi + 1, next == std::string_view::npos ? std::string_view::npos
                                                               : next - semi - 1);
      semi = next;
      const size_t eq = param.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string key(Trim(param.substr(0, eq)));
      const std::string value(Trim(param.substr(eq + 1)));
      if (key == "q") {
        m.q = std::strtod(value.c_str(), nullptr);
      } else {
        m.params[key] = value;
      }
    }
    out.push_back(std::move(m));
  }
  std::stable_sort(out.begin(), out.end(), [](const MediaRange& a, const MediaRange& b) {
    if (a.q != b.q) return a.q > b.q;
    const bool at = a.type != "*", bt = b.type != "*";
    if (at != bt) return at;
    const bool as = a.subtype != "*", bs = b.subtype != "*";
    return as && !bs;
  });
  return out;
}

std::string Param(const MediaRange& m, const std::string& key) {
  auto it = m.params.find(key);
  return it == m.params.end() ? "" : it->second;
}

}  // namespace

Negotiated Negotiate(std::string_view accept) {
  // Declared outside the loop on purpose: a known scheme on a range that cannot be served still
  // applies to the ranges tried after it, until another known scheme replaces it.
  std::string escaping = "values";
  for (const MediaRange& m : ParseAccept(accept)) {
    const std::string e = Param(m, "escaping");
    if (e == "allow-utf-8" || e == "underscores" || e == "dots" || e == "values") {
      escaping = e;
    }
    const std::string suffix = "; escaping=" + escaping;
    if (m.type == "application" && m.subtype == "vnd.google.protobuf" &&
        Param(m, "proto") == "io.prometheus.client.MetricFamily") {
      const std::string enc = Param(m, "encoding");
      if (enc == "delimited") {
        return {Format::kProtoDelimited, std::string(kProtoType) + enc + suffix};
      }
      if (enc == "text") {
        return {Format::kProtoText, std::string(kProtoType) + enc + suffix};
      }
      if (enc == "compact-text") {
        return {Format::kProtoCompact, std::string(kProtoType) + enc + suffix};
      }
    }
    // A missing version counts as 0.0.4. Another version, such as 1.0.0, leaves the decision to
    // the next range.
    const std::string version = Param(m, "version");
    if (m.type == "text" && m.subtype == "plain" &&
        (version == "0.0.4" || version.empty())) {
      return {Format::kText, std::string(kTextType) + suffix};
    }
  }
  return {Format::kText, std::string(kTextType) + "; escaping=" + escaping};
}

bool AcceptsGzip(std::string_view header) {
  for (std::string_view item : ListItems(header)) {
    std::string_view part = Trim(item);
    // The semicolon in the second comparison keeps longer names such as "gzipx" from matching.
    if (part == "gzip" || part.substr(0, 5) == "gzip;") return true;
  }
  return false;
}

}  // namespace tovo_mg::metrics
