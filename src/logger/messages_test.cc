#include "logger/messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "logger/layout.h"

// The table of log messages against what operators read and what the code
// writes: the docs name every message with its fields, every warning has a
// troubleshooting row, the docs quote no message the program does not
// write, and every message the sources write comes from the table.

namespace tovo_mg::logger {
namespace {

std::filesystem::path SourceDir() {
  const char* dir = std::getenv("TOVO_SOURCE_DIR");
  return dir != nullptr ? dir : "";
}

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Token(Level level) { return std::string(LevelToken(LevelName(level))); }

std::string Escape(std::string_view text) {
  static const std::regex kSpecial(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(std::string(text), kSpecial, R"(\$&)");
}

// A pattern for `text` in which each `wildcard` stands for any text.
std::regex WithWildcards(std::string_view text, std::string_view wildcard) {
  std::string pattern;
  size_t from = 0;
  for (size_t at; (at = text.find(wildcard, from)) != std::string_view::npos;) {
    pattern += Escape(text.substr(from, at - from)) + ".*";
    from = at + wildcard.size();
  }
  return std::regex(pattern + Escape(text.substr(from)));
}

// The field names in the order the program's lines show them.
std::vector<std::string> FieldsAsWritten(const Message& m) {
  std::vector<Field> fields;
  std::istringstream names(m.fields);
  for (std::string name; names >> name;) fields.emplace_back(name, "v");
  const std::string line = FormatLine({}, LevelName(m.level), "", fields, false);
  std::vector<std::string> order;
  static const std::regex kField(R"( ([A-Za-z]+)=v)");
  for (std::sregex_iterator it(line.begin(), line.end(), kField), end; it != end; ++it) {
    order.push_back((*it)[1]);
  }
  return order;
}

// How a doc names a message: its level token, its text in parentheses ("%s"
// standing for any text) and, within the same line or code span, each of
// its fields in the line's order; what the values are is the doc's own.
std::regex Naming(const Message& m) {
  std::string pattern = Escape(Token(m.level)) + " \\(";
  const std::string text = m.text;
  size_t from = 0;
  for (size_t at; (at = text.find("%s", from)) != std::string::npos; from = at + 2) {
    pattern += Escape(text.substr(from, at - from)) + "[^)`\n]*";
  }
  pattern += Escape(text.substr(from)) + "\\)";
  for (const std::string& name : FieldsAsWritten(m)) pattern += "[^`\n]*? " + name + "=";
  return std::regex(pattern);
}

std::string Describe(const Message& m) {
  return Token(m.level) + " (" + m.text + ") " + m.fields;
}

// Markdown with every run of blanks and line ends made one space: a code
// span that wraps reads as one line.
std::string Markdown(const std::string& text) {
  static const std::regex kBlanks(R"(\s+)");
  return std::regex_replace(text, kBlanks, " ");
}

// A man page's source as its reader sees the words, line by line: requests
// give their arguments, escapes their characters, fonts vanish.
std::string ManText(const std::string& source) {
  std::istringstream lines(source);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] == '.') {
      const size_t blank = line.find(' ');
      line = blank == std::string::npos ? "" : line.substr(blank + 1);
      std::erase(line, '"');
    }
    for (const auto& [from, to] :
         std::vector<std::pair<std::string, std::string>>{{R"(\\f[BIRP])", ""},
                                                          {R"(\\-)", "-"},
                                                          {R"(\\\(dq)", "\""},
                                                          {R"(\\\(lq)", "\""},
                                                          {R"(\\\(rq)", "\""},
                                                          {R"(\\&)", ""},
                                                          {R"(\\e)", "\\"}}) {
      line = std::regex_replace(line, std::regex(from), to);
    }
    out += line + "\n";
  }
  return out;
}

struct Doc {
  std::string name;
  std::string text;  // as its reader sees it, see Markdown and ManText
};

std::vector<Doc> Docs() {
  const std::filesystem::path dir = SourceDir();
  return {{"README.md", Markdown(ReadText(dir / "README.md"))},
          {"docs/operations.md", Markdown(ReadText(dir / "docs/operations.md"))},
          {"docs/tovo-mg-exporter.1.in",
           ManText(ReadText(dir / "docs/tovo-mg-exporter.1.in"))}};
}

// The rows of the guide's troubleshooting table, each made one line.
std::vector<std::string> TroubleshootingRows() {
  const std::string guide = ReadText(SourceDir() / "docs/operations.md");
  const size_t start = guide.find("\n## Troubleshooting\n");
  if (start == std::string::npos) return {};
  const size_t end = guide.find("\n## ", start + 1);
  std::istringstream lines(guide.substr(start, end - start));
  std::vector<std::string> rows;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("| ")) rows.push_back(Markdown(line));
  }
  return rows;
}

class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (SourceDir().empty()) GTEST_SKIP() << "TOVO_SOURCE_DIR names the checkout";
  }
};

TEST(MessageTableTest, EachMessageOnceAtALevelTheDocsName) {
  std::set<std::tuple<Level, std::string, std::string>> seen;
  std::set<const Message*> rows;
  for (const Message* m : kMessages) {
    SCOPED_TRACE(Describe(*m));
    EXPECT_TRUE(rows.insert(m).second) << "listed twice";
    EXPECT_TRUE(seen.emplace(m->level, m->text, m->fields).second)
        << "the same line as another message";
    EXPECT_TRUE(m->level == Level::kWarn || m->level == Level::kError ||
                m->level == Level::kFatal);
    // The docs find a message's end at its closing parenthesis.
    EXPECT_EQ(std::string_view(m->text).find(')'), std::string_view::npos);
    // A message without text is told apart by its fields.
    if (*m->text == '\0') {
      EXPECT_FALSE(FieldsAsWritten(*m).empty());
    }
  }
}

TEST_F(MessagesTest, ReadmeManPageAndGuideNameEveryMessageWithItsFields) {
  for (const Doc& doc : Docs()) {
    ASSERT_FALSE(doc.text.empty()) << doc.name;
    for (const Message* m : kMessages) {
      EXPECT_TRUE(std::regex_search(doc.text, Naming(*m)))
          << doc.name << " does not name " << Describe(*m);
    }
  }
}

TEST_F(MessagesTest, EveryWarningHasATroubleshootingRow) {
  const std::vector<std::string> rows = TroubleshootingRows();
  ASSERT_FALSE(rows.empty());
  for (const Message* m : kMessages) {
    if (m->level != Level::kWarn) continue;
    const std::regex naming = Naming(*m);
    EXPECT_TRUE(std::any_of(
        rows.begin(), rows.end(),
        [&](const std::string& row) { return std::regex_search(row, naming); }))
        << "no troubleshooting row names " << Describe(*m);
  }
}

TEST_F(MessagesTest, DocsQuoteNoMessageTheProgramDoesNotWrite) {
  // "…" in a quoted message stands for the part the doc leaves out.
  static const std::regex kQuoted(R"(\[(WRN|ERR|FTL)\] \(([^)]*)\))");
  for (const Doc& doc : Docs()) {
    for (std::sregex_iterator it(doc.text.begin(), doc.text.end(), kQuoted), end;
         it != end; ++it) {
      const std::string token = "[" + (*it)[1].str() + "]";
      const std::string quoted = (*it)[2];
      const bool known =
          std::any_of(std::begin(kMessages), std::end(kMessages), [&](const Message* m) {
            return Token(m->level) == token &&
                   (std::regex_match(quoted, WithWildcards(m->text, "%s")) ||
                    std::regex_match(m->text, WithWildcards(quoted, "…")));
          });
      EXPECT_TRUE(known) << doc.name << " quotes " << it->str()
                         << ", which is no message of the table";
    }
  }
}

// The constants of the header, by name, with the level they are declared at.
std::map<std::string, std::string> DeclaredMessages() {
  const std::string header = ReadText(SourceDir() / "src/logger/messages.h");
  static const std::regex kDeclared(
      R"(inline constexpr Message (k\w+) = \{\s*Level::k(\w+),)");
  std::map<std::string, std::string> declared;
  for (std::sregex_iterator it(header.begin(), header.end(), kDeclared), end; it != end;
       ++it) {
    declared[(*it)[1]] = (*it)[2];
  }
  return declared;
}

// The program's own sources, comments left out ("//" after ':' or '"' is
// part of a URL).
std::map<std::string, std::string> ProgramSources() {
  static const std::regex kComment(R"((^|[^:"])//[^\n]*)");
  std::map<std::string, std::string> sources;
  const std::filesystem::path src = SourceDir() / "src";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    const std::string path = entry.path().lexically_relative(src).string();
    const bool code = path.ends_with(".cc") || path.ends_with(".h");
    if (!entry.is_regular_file() || !code || path.ends_with("_test.cc") ||
        path.ends_with("_fuzz.cc") || path.find("testing") != std::string::npos ||
        path == "logger/messages.h") {
      continue;
    }
    sources[path] = std::regex_replace(ReadText(entry.path()), kComment, "$1");
  }
  return sources;
}

// The level an entry is started at in the statement before `at`, or in the
// statement that started the entry variable it is written through.
std::string LevelBefore(const std::string& code, size_t at) {
  const size_t start = code.find_last_of(";{}", at) + 1;
  const std::string statement = code.substr(start, at - start);
  static const std::regex kLevel(R"(\b(Warn|Error|Fatal)\(\))");
  std::smatch m;
  std::string level;
  for (auto it = statement.cbegin(); std::regex_search(it, statement.cend(), m, kLevel);
       it = m[0].second) {
    level = m[1];
  }
  if (!level.empty()) return level;
  static const std::regex kReceiver(R"(^\s*(\w+))");
  if (!std::regex_search(statement, m, kReceiver)) return "";
  const std::regex made("\\b" + m[1].str() + R"(\s*=[^;]*\b(Warn|Error|Fatal)\(\))");
  const std::string before = code.substr(0, start);
  for (auto it = before.cbegin(); std::regex_search(it, before.cend(), m, made);
       it = m[0].second) {
    level = m[1];
  }
  return level;
}

TEST_F(MessagesTest, EveryMessageIsWrittenFromTheTableAtItsLevel) {
  const std::map<std::string, std::string> declared = DeclaredMessages();
  ASSERT_EQ(declared.size(), std::size(kMessages))
      << "every message of the header is in kMessages once";
  // The argument of Msg or Msgf: a message of the table, or a parameter that
  // carries one.
  static const std::regex kWrite(R"(\.Msgf?\(\s*([^,)]*))");
  static const std::regex kFromTable(R"((?:logger::)?(k\w+)\.text)");
  static const std::regex kParameter(R"([a-z_]\w*)");
  std::set<std::string> written;
  size_t writes = 0;
  for (const auto& [path, code] : ProgramSources()) {
    for (std::sregex_iterator it(code.begin(), code.end(), kWrite), end; it != end;
         ++it) {
      ++writes;
      const std::string argument = (*it)[1];
      SCOPED_TRACE(path + ": " + it->str());
      std::smatch name;
      if (std::regex_match(argument, name, kFromTable)) {
        const auto found = declared.find(name[1]);
        ASSERT_NE(found, declared.end()) << "not a message of the table";
        EXPECT_EQ(LevelBefore(code, it->position()), found->second);
        written.insert(name[1]);
      } else {
        EXPECT_TRUE(std::regex_match(argument, kParameter))
            << "a message written from outside the table";
      }
    }
    static const std::regex kPassed(R"(\blogger::(k\w+)\.text)");
    for (std::sregex_iterator it(code.begin(), code.end(), kPassed), end; it != end;
         ++it) {
      written.insert((*it)[1]);
    }
  }
  EXPECT_GT(writes, 10u) << "the sources were not read";
  for (const auto& [name, level] : declared) {
    EXPECT_TRUE(written.count(name)) << name << " is written nowhere";
  }
}

}  // namespace
}  // namespace tovo_mg::logger
