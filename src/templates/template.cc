/*
 * Turns page templates with {{.Name}} fields into text. Template::Parse cuts the source into
 * literal and field pieces, and Execute joins them, looking each field up in the record.
 * RenderFile reads and parses on each call, while PageFile::Render keeps the last parsed template
 * and reuses it while stat reports the same version of the file. Both go through ReadTemplate and
 * RenderWhole, so their errors are wrapped with the path in the same way and a failed page yields
 * no partial text. In PageFile, mu_ guards the kept template and its version.
 */
#include "templates/template.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <memory>

#include "common/file.h"

namespace tovo_mg::templates {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

common::Result<Template> Template::Parse(std::string name, std::string_view text) {
  Template t;
  t.name_ = std::move(name);
  auto fail = [&](int line, const std::string& what) {
    return common::Error(fmt::format("template: {}:{}: {}", t.name_, line, what));
  };
  int line = 1;
  auto count_lines = [&](std::string_view s) {
    for (char c : s) line += c == '\n';
  };
  size_t pos = 0;
  bool trim_next = false;
  // pos may equal text.size() after an action that ends the text; that pass finds an empty literal
  // and leaves the loop.
  while (pos <= text.size()) {
    const size_t open = text.find("{{", pos);
    std::string_view literal = text.substr(
        pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
    const int literal_line = line;
    // Lines are counted before trimming, so newlines that are trimmed away still count in later
    // error positions.
    count_lines(literal);
    if (trim_next) {
      while (!literal.empty() && IsSpace(literal.front())) literal.remove_prefix(1);
    }
    trim_next = false;
    std::string_view action;
    bool trim_before = false;
    size_t close = std::string_view::npos;
    if (open != std::string_view::npos) {
      close = text.find("}}", open + 2);
      if (close == std::string_view::npos) return fail(line, "unclosed action");
      action = text.substr(open + 2, close - open - 2);
      // A dash is a trim marker only with white space beside it: {{- .A -}} is left as .A, while
      // {{-.A}} keeps its dash and is refused below.
      if (action.size() >= 2 && action[0] == '-' && IsSpace(action[1])) {
        trim_before = true;
        action.remove_prefix(2);
      }
      if (action.size() >= 2 && action.back() == '-' &&
          IsSpace(action[action.size() - 2])) {
        // Takes effect on the literal of the next pass.
        trim_next = true;
        action.remove_suffix(2);
      }
      if (trim_before) {
        while (!literal.empty() && IsSpace(literal.back())) literal.remove_suffix(1);
      }
    }
    if (!literal.empty()) {
      t.pieces_.push_back({false, std::string(literal), literal_line, 0});
    }
    if (open == std::string_view::npos) break;

    const int action_line = line;
    count_lines(action);
    while (!action.empty() && IsSpace(action.front())) action.remove_prefix(1);
    while (!action.empty() && IsSpace(action.back())) action.remove_suffix(1);
    if (action.substr(0, 2) == "/*") {
      if (action.size() < 4 || action.substr(action.size() - 2) != "*/") {
        return fail(action_line, "unclosed comment");
      }
    } else {
      if (action.empty()) return fail(action_line, "missing value for command");
      if (action[0] != '.' || action.size() < 2 ||
          !(std::isalpha(static_cast<unsigned char>(action[1])) || action[1] == '_')) {
        return fail(action_line, fmt::format("unexpected \"{}\" in command: only "
                                             "field actions such as {{{{.Name}}}} "
                                             "are supported",
                                             action));
      }
      for (char c : action.substr(1)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') {
          return fail(action_line, fmt::format("bad character '{}' in field "
                                               "action \"{}\"",
                                               c, action));
        }
      }
      // Column of the action's first character, for execution errors.
      const size_t line_start = text.rfind('\n', open);
      // Counted from zero, and the 2 added below steps over the braces: for ab{{.X}} the stored
      // column is 4.
      const int col = static_cast<int>(
          open - (line_start == std::string_view::npos ? 0 : line_start + 1));
      t.pieces_.push_back({true, std::string(action.substr(1)), action_line, col + 2});
    }
    pos = close + 2;
  }
  return t;
}

common::Status Template::Execute(std::string& out, const Record& record) const {
  for (const auto& p : pieces_) {
    if (!p.is_field) {
      out += p.text;
      continue;
    }
    const std::string* value = nullptr;
    // The search does not stop at the first match, so the last of several entries with the same
    // name wins.
    for (const auto& [name, v] : record) {
      if (name == p.text) value = &v;
    }
    if (value == nullptr) {
      // out keeps the pieces already appended; RenderWhole discards them.
      return common::Error(fmt::format(
          "template: {}:{}:{}: executing \"{}\" at <.{}>: can't evaluate field "
          "{} in the page record",
          name_, p.line, p.col, name_, p.text, p.text));
    }
    out += *value;
  }
  return {};
}

namespace {

common::Error WrapFileError(const std::string& path, const common::Error& cause) {
  return common::Error(
      fmt::format("error Parsing Template \"{}\",err:{}", path, cause.text()), cause);
}

// Reads and parses the file at `path`, the template named by its base name.
common::Result<Template> ReadTemplate(const std::string& path) {
  auto text = common::ReadFile(path);
  if (!text.ok()) return WrapFileError(path, text.error());
  const auto slash = path.rfind('/');
  // Parse errors thus name page.html for /a/page.html; WrapFileError adds the full path.
  auto tmpl =
      Template::Parse(slash == std::string::npos ? path : path.substr(slash + 1), *text);
  if (!tmpl.ok()) return WrapFileError(path, tmpl.error());
  return tmpl;
}

// The whole page of the file at `path`, or nothing: what rendered before a
// failing action is dropped with it.
common::Result<std::string> RenderWhole(const std::string& path, const Template& tmpl,
                                        const Record& record) {
  std::string page;
  if (common::Status st = tmpl.Execute(page, record); !st.ok()) {
    return WrapFileError(path, st.error());
  }
  return page;
}

}  // namespace

common::Result<std::string> RenderFile(const std::string& path, const Record& record) {
  auto tmpl = ReadTemplate(path);
  if (!tmpl.ok()) return tmpl.error();
  return RenderWhole(path, *tmpl, record);
}

PageFile::Version PageFile::VersionOf(const struct stat& info) {
  // A file replaced by rename normally shows another inode, and an edit in place another size or
  // time. Seconds and nanoseconds join in one number: 2 s and 5 ns give 2000000005.
  return {info.st_dev, info.st_ino, info.st_size,
          int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec};
}

common::Result<std::string> PageFile::Render(const Record& record) const {
  std::shared_ptr<const Template> parsed;
  struct stat info;
  if (::stat(path_.c_str(), &info) == 0) {
    const Version now = VersionOf(info);
    {
      std::lock_guard lock(mu_);
      // Copying the pointer keeps this template alive for rendering outside the lock, even if
      // another thread replaces parsed_ meanwhile.
      if (parsed_ != nullptr && version_ == now) parsed = parsed_;
    }
    if (parsed == nullptr) {
      // Reading and parsing run without mu_, so several threads may parse a changed file at once.
      // A failure leaves the kept template as it was, and later calls read the file again as long
      // as its version differs from the kept one.
      auto tmpl = ReadTemplate(path_);
      if (!tmpl.ok()) return tmpl.error();
      parsed = std::make_shared<const Template>(std::move(tmpl).value());
      // Kept only when the file did not change while it was read: a version
      // read half before and half after an edit is used once, never kept.
      struct stat after;
      if (::stat(path_.c_str(), &after) == 0 && VersionOf(after) == now) {
        std::lock_guard lock(mu_);
        version_ = now;
        parsed_ = parsed;
      }
    }
  } else {
    // A file that cannot be looked at fails as reading it fails.
    auto tmpl = ReadTemplate(path_);
    if (!tmpl.ok()) return tmpl.error();
    parsed = std::make_shared<const Template>(std::move(tmpl).value());
  }
  return RenderWhole(path_, *parsed, record);
}

}  // namespace tovo_mg::templates
