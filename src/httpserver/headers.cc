/*
 * Keeps header fields as a list of name and value pairs, searched from the front with EqualFold,
 * and builds the plain-text error reply through a ResponseWriter. Set is Del followed by Add, so a
 * replaced field moves to the end of the list. ReplyError changes the headers before it writes the
 * status, since they are fixed from then on.
 */
#include <strings.h>

#include <algorithm>
#include <cstdio>

#include "common/quote.h"
#include "httpserver/http.h"

namespace tovo_mg::httpserver {
bool EqualFold(std::string_view a, std::string_view b) {
  // Equal sizes are checked first because strncasecmp gets a.size() as the bound for both texts,
  // and a string_view need not end in a zero byte.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFold(n, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return EqualFold(f.first, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

void ReplyError(ResponseWriter& w, std::string_view text, int status) {
  // A reply built over a half-prepared answer must not inherit its encoding
  // or length.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  w.Write(body);
}

void ReportHandlerFailure(const Request& r, const char* what) {
  // Both texts may carry what a client sent: quoted, they stay one line.
  std::fprintf(stderr, "http: handler for %s failed: %s\n", common::Quote(r.path).c_str(),
               common::Quote(what).c_str());
}

}  // namespace tovo_mg::httpserver
