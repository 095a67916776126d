/*
 * Keeps each flag as a record whose set function writes straight into the caller's variable, so
 * parsing treats all kinds alike. Parse walks the arguments, looks the flag up by name or letter
 * and passes the value text to Set, which calls that function and wraps its error with the flag's
 * name. List flags split their value with ReadCsvRecord. The variables must outlive the set, and
 * what they hold at registration becomes the default shown by FlagUsages.
 */
#include "cmd/flags.h"

#include <fmt/format.h>

#include <algorithm>

namespace tovo_mg::cmd {

// Text after the first record is ignored: "a\nb" gives only "a". A text of nothing but line ends
// gives no fields, like an empty one.
common::Result<std::vector<std::string>> ReadCsvRecord(std::string_view in) {
  // Each search starts again at the front, so "\r\r\n" shrinks to "\n" as well.
  std::string text(in);
  // Line ends are "\n"; a "\r\n" counts as one.
  for (size_t p; (p = text.find("\r\n")) != std::string::npos;) text.erase(p, 1);
  size_t i = 0;
  int line = 1;
  // Empty lines before the record are skipped.
  while (i < text.size() && text[i] == '\n') {
    ++i;
    ++line;
  }
  std::vector<std::string> fields;
  if (i >= text.size()) return fields;
  const size_t line_start = i;
  // Columns count bytes from 1: in a"b the quote has index 1 and is reported as column 2.
  auto fail = [&](size_t at, const char* what) {
    return common::Error(fmt::format("parse error on line {}, column {}: {}", line,
                                     at - line_start + 1, what));
  };
  for (;;) {
    std::string field;
    // Only a quote as the very first character opens a quoted field; after a blank it is an error
    // in an unquoted one.
    if (i < text.size() && text[i] == '"') {
      ++i;
      for (;;) {
        if (i >= text.size()) {
          return fail(i, "extraneous or missing \" in quoted-field");
        }
        if (text[i] == '"') {
          // Must be tested before the quote is taken as the closing one: two in a row stand for
          // one quote inside the field.
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          // After the closing quote only a comma, a line end or the end of the text may follow, so
          // "a"b fails at the b.
          if (i < text.size() && text[i] != ',' && text[i] != '\n') {
            return fail(i, "extraneous or missing \" in quoted-field");
          }
          break;
        }
        field += text[i++];
      }
    } else {
      while (i < text.size() && text[i] != ',' && text[i] != '\n') {
        if (text[i] == '"') return fail(i, "bare \" in non-quoted-field");
        field += text[i++];
      }
    }
    fields.push_back(std::move(field));
    // A comma promises another field even at the end of the text, so "a," goes round once more and
    // adds an empty field.
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    return fields;
  }
}

void FlagSet::StringVar(std::string* target, std::string name, std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.kind = "string";
  // An empty default leaves def_text empty, and the usage then shows no default.
  if (!target->empty()) f.def_text = Quote(*target);
  f.set = [target](std::string_view v) -> common::Status {
    *target = std::string(v);
    return {};
  };
  flags_.push_back(std::move(f));
}

void FlagSet::StringsVar(std::vector<std::string>* target, std::string name,
                         std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.kind = "strings";
  if (!target->empty()) {
    std::string joined;
    for (const auto& v : *target) joined += (joined.empty() ? "" : ",") + v;
    f.def_text = "[" + joined + "]";
  }
  // Held by shared pointer because the set function may be copied along with its flag; the copies
  // must agree on whether the default is already gone.
  auto replaced = std::make_shared<bool>(false);
  f.set = [target, replaced](std::string_view v) -> common::Status {
    auto fields = ReadCsvRecord(v);
    // Returning before the list is touched means a malformed value neither clears the default nor
    // adds anything.
    if (!fields.ok()) return fields.error();
    // The clearing does not depend on the number of fields: "--allow-addr=" reads as none and
    // leaves an empty list.
    if (!*replaced) {
      target->clear();
      *replaced = true;
    }
    target->insert(target->end(), fields->begin(), fields->end());
    return {};
  };
  flags_.push_back(std::move(f));
}

void FlagSet::BoolVar(bool* target, std::string name, char shorthand, std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.usage = std::move(usage);
  f.is_bool = true;
  if (*target) f.def_text = "true";
  f.set = [target](std::string_view v) -> common::Status {
    // Spellings are compared exactly; "yes" or "tRUE" is an error.
    static const std::vector<std::string_view> kTrue = {"1",    "t",    "T",
                                                        "TRUE", "true", "True"};
    static const std::vector<std::string_view> kFalse = {"0",     "f",     "F",
                                                         "FALSE", "false", "False"};
    if (std::find(kTrue.begin(), kTrue.end(), v) != kTrue.end()) {
      *target = true;
    } else if (std::find(kFalse.begin(), kFalse.end(), v) != kFalse.end()) {
      *target = false;
    } else {
      return common::Error("invalid syntax: want true or false");
    }
    return {};
  };
  flags_.push_back(std::move(f));
}

bool FlagSet::Has(std::string_view name) const {
  return std::any_of(flags_.begin(), flags_.end(),
                     [&](const Flag& f) { return f.name == name; });
}

// The pointer leads into flags_, so it holds only until another flag is registered.
FlagSet::Flag* FlagSet::Find(std::string_view name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

FlagSet::Flag* FlagSet::FindShort(char c) {
  for (auto& f : flags_) {
    // Flags without a letter store 0; the first test keeps a NUL byte in an argument from matching
    // them.
    if (f.shorthand != 0 && f.shorthand == c) return &f;
  }
  return nullptr;
}

// The message names both forms when there is a letter, as in "-h, --help".
common::Status FlagSet::Set(Flag& f, std::string_view value) {
  if (common::Status st = f.set(value); !st.ok()) {
    const std::string flag_name =
        f.shorthand ? fmt::format("-{}, --{}", f.shorthand, f.name) : "--" + f.name;
    return common::Error(fmt::format("invalid argument {} for {} flag: {}", Quote(value),
                                     Quote(flag_name), st.error().text()));
  }
  f.changed = true;
  return {};
}

// Stops at the first error, and flags set before it keep their new values. Each place is reported
// before the value is set, so the caller learns it even when the value is refused.
common::Status FlagSet::Parse(
    const std::vector<std::string>& args, std::vector<std::string>* positional,
    const std::function<void(const std::string&, size_t, size_t)>& on_value) {
  auto report = [&](const Flag& f, size_t index, size_t offset) {
    if (on_value) on_value(f.name, index, offset);
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An empty argument and a lone "-" count as positional.
    if (a.size() < 2 || a[0] != '-') {
      positional->push_back(a);
      continue;
    }
    if (a[1] == '-') {
      if (a.size() == 2) {  // "--" ends the flags
        positional->insert(positional->end(), args.begin() + i + 1, args.end());
        return {};
      }
      std::string_view name = std::string_view(a).substr(2);
      if (name[0] == '-' || name[0] == '=') {
        return common::Error("bad flag syntax: " + a);
      }
      const auto eq = name.find('=');
      const bool has_value = eq != std::string_view::npos;
      const std::string_view flag_name = name.substr(0, eq);
      Flag* f = Find(flag_name);
      if (f == nullptr) {
        return common::Error(fmt::format("unknown flag: --{}", flag_name));
      }
      if (has_value) {
        // The offset skips the two dashes, the name and the "=": in "--secret=b" eq is 6, so the
        // value starts at 9.
        report(*f, i, 2 + eq + 1);
        if (common::Status st = Set(*f, name.substr(eq + 1)); !st.ok()) return st;
      } else if (f->is_bool) {
        // A boolean never takes the next argument: in "--help false" the word "false" becomes
        // positional.
        if (common::Status st = Set(*f, "true"); !st.ok()) return st;
      } else if (i + 1 < args.size()) {
        // The next argument is taken whatever it looks like, even "--help"; the increment keeps
        // the loop from reading it again as a flag.
        ++i;
        report(*f, i, 0);
        if (common::Status st = Set(*f, args[i]); !st.ok()) return st;
      } else {
        return common::Error("flag needs an argument: " + a);
      }
      continue;
    }
    // One or more one-letter flags: "-h", "-h=false".
    std::string_view shorts = std::string_view(a).substr(1);
    for (size_t k = 0; k < shorts.size(); ++k) {
      const char c = shorts[k];
      Flag* f = FindShort(c);
      if (f == nullptr) {
        return common::Error(
            fmt::format("unknown shorthand flag: '{}' in -{}", c, shorts));
      }
      // Tested before the boolean case, or "-h=false" would set the flag to true and then look up
      // "=" as a letter. Here k is 0 and the value starts at offset 3.
      if (k + 1 < shorts.size() && shorts[k + 1] == '=') {
        report(*f, i, 1 + k + 2);
        if (common::Status st = Set(*f, shorts.substr(k + 2)); !st.ok()) return st;
        break;
      }
      if (f->is_bool) {
        if (common::Status st = Set(*f, "true"); !st.ok()) return st;
        continue;
      }
      if (k + 1 < shorts.size()) {
        report(*f, i, 1 + k + 1);
        if (common::Status st = Set(*f, shorts.substr(k + 1)); !st.ok()) return st;
        break;
      }
      if (i + 1 >= args.size()) {
        return common::Error(
            fmt::format("flag needs an argument: '{}' in -{}", c, shorts));
      }
      ++i;
      report(*f, i, 0);
      if (common::Status st = Set(*f, args[i]); !st.ok()) return st;
    }
  }
  return {};
}

std::string FlagSet::FlagUsages() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<std::string> heads;
  size_t width = 0;
  for (const Flag* f : sorted) {
    // Without a letter, six blanks fill the place of "  -h, ", so the long names line up.
    std::string head = f->shorthand ? fmt::format("  -{}, --{}", f->shorthand, f->name)
                                    : "      --" + f->name;
    if (!f->kind.empty()) head += " " + f->kind;
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
  }
  std::string out;
  for (size_t i = 0; i < sorted.size(); ++i) {
    out += heads[i];
    // Pads to the widest head plus three blanks: with a widest head of 26, "  -h, --help" has 12
    // characters and gets 17 blanks.
    out.append(width - heads[i].size() + 3, ' ');
    out += sorted[i]->usage;
    if (!sorted[i]->def_text.empty()) out += " (default " + sorted[i]->def_text + ")";
    out += '\n';
  }
  return out;
}

}  // namespace tovo_mg::cmd
