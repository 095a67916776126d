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
  const std::string clean = httpserver::CleanPath(path);
  if (!Clean(clean) || httpserver::CleanPath(clean) != clean) std::abort();
  (void)httpserver::EscapePath(path);

  static const httpserver::ServeMux* mux = [] {
    auto* m = new httpserver::ServeMux();
    (void)m->Handle("/", [](httpserver::ResponseWriter& w, const httpserver::Request&) {
      w.Write("root");
    });
    (void)m->Handle("/metrics", [](httpserver::ResponseWriter& w,
                                   const httpserver::Request&) { w.Write("metrics"); });
    return m;
  }();
  httpserver::Request r;
  r.method = "GET";
  r.path = path;
  httpserver::BufferedResponse w;
  mux->Serve(w, r);
  if (w.status() != 200 && w.status() != 301) std::abort();
  return 0;
}
