// Fuzzes the page template engine: parsing any text and executing it must
// end in output or an error, never a crash.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "templates/template.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = tovo_mg::templates::Template::Parse("fuzz.html", text);
  if (!t.ok()) return 0;
  std::string out;
  (void)t->Execute(out, {{"MetricsPath", "/metrics"}, {"ForbiddenText", "x"}});
  // Without actions, a template is its own output.
  if (text.find("{{") == std::string_view::npos) {
    std::string plain;
    if (!t->Execute(plain, {}).ok() || plain != text) std::abort();
  }
  return 0;
}
