#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/error.h"
#include "httpserver/http.h"

namespace tovo_mg::httpserver {

// The canonical form of a request path: rooted, without "." or ".." segments
// or doubled slashes, keeping a trailing slash.
std::string CleanPath(std::string_view path);

// A decoded path in the escaped form a URL carries.
std::string EscapePath(std::string_view path);

// Routes requests by path: a pattern without a trailing "/" matches exactly
// that path, one with a trailing "/" also every path below it, and the longest
// matching pattern wins. Non-canonical paths are redirected (301) to their
// clean form before any handler runs. Filled at start-up, then only read:
// Serve is safe from many threads once no more Handle calls come.
class ServeMux {
 public:
  // Fails for an empty pattern, one not starting with "/", one not in
  // canonical form (it could never be reached) or one already installed.
  common::Status Handle(const std::string& pattern, Handler handler);

  void Serve(ResponseWriter& w, const Request& r) const;

 private:
  const Handler* Match(const std::string& path) const;

  std::map<std::string, Handler> patterns_;
};

// A 301 redirect to `location`, with the short HTML note that browsers show
// for GET and HEAD.
void Redirect(ResponseWriter& w, const Request& r, const std::string& location);

}  // namespace tovo_mg::httpserver
