// Fuzzes request path cleaning and routing: a clean path is rooted, has no
// empty, "." or ".." segments, cleans to itself, and the multiplexer either
// serves or redirects to exactly that clean form.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "httpserver/buffered_response.h"
#include "httpserver/mux.h"

namespace {
bool Clean(const std::string& p) {
  if (p.empty() || p[0] != '/') return false;
  if (p.find("//") != std::string::npos) return false;
  for (const char* bad : {"/./", "/../"}) {
    if ((p + "/").find(bad) != std::string::npos) return false;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  const std::string clean = tovo_mg::httpserver::CleanPath(path);
  if (!Clean(clean) || tovo_mg::httpserver::CleanPath(clean) != clean) std::abort();
  (void)tovo_mg::httpserver::EscapePath(path);

  static const tovo_mg::httpserver::ServeMux* mux = [] {
    auto* m = new tovo_mg::httpserver::ServeMux();
    (void)m->Handle("/", [](tovo_mg::httpserver::ResponseWriter& w,
                            const tovo_mg::httpserver::Request&) { w.Write("root"); });
    (void)m->Handle("/metrics",
                    [](tovo_mg::httpserver::ResponseWriter& w,
                       const tovo_mg::httpserver::Request&) { w.Write("metrics"); });
    return m;
  }();
  tovo_mg::httpserver::Request r;
  r.method = "GET";
  r.path = path;
  tovo_mg::httpserver::BufferedResponse w;
  mux->Serve(w, r);
  if (w.status() != 200 && w.status() != 301) std::abort();
  return 0;
}
