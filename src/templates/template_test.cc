/*
 * Checks the page templates at three levels: parsing and executing text in memory, rendering a
 * page from disk, and a PageFile that keeps its parsed page between calls. The in-memory tests run
 * tables of template texts against exact output or the start of an error. The disk tests write
 * pages into a temporary directory and use RenderFile both directly and as the yardstick for what
 * a kept page must report on failure.
 */
#include "templates/template.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "testing/temp_dir.h"

namespace tovo_mg::templates {
namespace {

TEST(TemplateTest, ExecuteTable) {
  struct Case {
    std::string name, text, want;
  };
  // Trimming takes line breaks as well as spaces: in the "trim markers" row both the two spaces
  // before the action and the "  \n " after it vanish, leaving "a", the value and "b".
  const std::vector<Case> cases = {
      {"literal only", "<p>hi</p>", "<p>hi</p>"},
      {"field", "<a href=\"{{.MetricsPath}}\">m</a>", "<a href=\"/m?x=<b>\">m</a>"},
      {"spaces inside action", "{{ .MetricsPath }}", "/m?x=<b>"},
      {"field twice", "{{.MetricsPath}}{{.MetricsPath}}", "/m?x=<b>/m?x=<b>"},
      {"comment", "a{{/* note */}}b", "ab"},
      {"trim markers", "a  {{- .MetricsPath -}}  \n b", "a/m?x=<b>b"},
      {"lone braces stay", "a } b { c", "a } b { c"},
      {"empty", "", ""},
  };
  const Record record = {{"MetricsPath", "/m?x=<b>"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Template::Parse("root.html", c.text);
    ASSERT_TRUE(t.ok()) << t.error().text();
    std::string out;
    ASSERT_TRUE(t->Execute(out, record).ok());
    EXPECT_EQ(out, c.want);  // inserted text is not HTML-escaped
  }
}

TEST(TemplateTest, ParseErrorsNameFileAndLine) {
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {"a\n{{.Field", "template: p.html:2: unclosed action"},
      {"{{}}", "template: p.html:1: missing value for command"},
      {"\n\n{{range .X}}", "template: p.html:3: unexpected \"range .X\" in command"},
      {"{{.A-B}}", "template: p.html:1: bad character '-' in field action"},
      {"{{/* open }}", "template: p.html:1: unclosed comment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = Template::Parse("p.html", c.text);
    ASSERT_FALSE(t.ok());
    // Compares only as many characters as `want` has, so an error may carry more text after it; a
    // shorter error still fails.
    EXPECT_EQ(t.error().text().substr(0, c.want.size()), c.want);
  }
}

TEST(TemplateTest, UnknownFieldFailsAtExecutionAfterEarlierOutput) {
  auto t = Template::Parse("f.html", "before\n  {{.Missing}} after");
  // Parsing sees no record, so an unknown field name can only come to light in Execute.
  ASSERT_TRUE(t.ok());
  std::string out;
  const common::Status st = t->Execute(out, {{"ForbiddenText", "x"}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(),
            "template: f.html:2:4: executing \"f.html\" at <.Missing>: can't "
            "evaluate field Missing in the page record");
  EXPECT_EQ(out, "before\n  ");
}

class RenderFileTest : public ::testing::Test {
 protected:
  // The temporary stream closes at the end of its statement, so the text is in the file before the
  // path is returned. Writing an existing name truncates that file in place and keeps its inode.
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  // Must stay declared before dir_, whose initializer calls tmp_.path().
  common::testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

TEST_F(RenderFileTest, RendersWholePageOrNothing) {
  const common::Result<std::string> ok = RenderFile(
      Write("root.html", "<p>{{.MetricsPath}}</p>"), {{"MetricsPath", "/metrics"}});
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(*ok, "<p>/metrics</p>");

  // A page failing part-way gives no text, only the error, so the caller
  // can still answer with an error status.
  const std::string path = Write("bad.html", "<p>start {{.Nope}}</p>");
  const common::Result<std::string> bad = RenderFile(path, {{"MetricsPath", "/metrics"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().text().starts_with("error Parsing Template \"" + path +
                                             "\",err:template: bad.html:1:"))
      << bad.error().text();
}

TEST_F(RenderFileTest, MissingFileNamesOpenAndPath) {
  const std::string path = dir_ + "/forbidden.html";
  const common::Result<std::string> page = RenderFile(path, {});
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.error().text(), "error Parsing Template \"" + path + "\",err:open " +
                                     path + ": No such file or directory");
}

// A page kept parsed shows every edit at its next use, however the file was
// changed: in place with another size, in place with the same size and a new
// time stamp, or replaced by another file with the old one's size and time
// stamp. A file that is gone, or broken, fails as RenderFile fails.
TEST_F(RenderFileTest, AKeptPageShowsEveryEditAtOnce) {
  const std::string path = dir_ + "/forbidden.html";
  const PageFile page(path);
  const Record record = {{"ForbiddenText", "x"}};
  // Turns a page or an error into one string, so that both outcomes compare with a single
  // EXPECT_EQ.
  const auto shown = [](const common::Result<std::string>& r) {
    return r.ok() ? *r : "error: " + r.error().text();
  };
  const auto render = [&] { return shown(page.Render(record)); };
  const auto render_file = [&] { return shown(RenderFile(path, record)); };
  const auto stamp = [&](int64_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };

  EXPECT_EQ(render(), render_file());  // missing
  Write("forbidden.html", "<p>{{.ForbiddenText}}</p>");
  stamp(1000);
  EXPECT_EQ(render(), "<p>x</p>");
  EXPECT_EQ(render(), "<p>x</p>");
  Write("forbidden.html", "<p>longer {{.ForbiddenText}}</p>");
  // Same stamp and same inode as before, so only the size, longer by the 7 bytes of "longer ",
  // tells the edit.
  stamp(1000);
  EXPECT_EQ(render(), "<p>longer x</p>");
  Write("forbidden.html", "<p>LONGER {{.ForbiddenText}}</p>");
  // "LONGER" is as long as "longer" and the file is rewritten in place, so only the time, 1000 to
  // 2000, differs.
  stamp(2000);
  EXPECT_EQ(render(), "<p>LONGER x</p>");
  // Another file of the same size and time stamp, renamed over it.
  Write("new.html", "<p>lonely {{.ForbiddenText}}</p>");
  const timespec times[2] = {{2000, 0}, {2000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ + "/new.html").c_str(), times, 0), 0);
  // Rename keeps the size and the stamp of 2000, and both files existed side by side, so the inode
  // alone gives the change away.
  ASSERT_EQ(std::rename((dir_ + "/new.html").c_str(), path.c_str()), 0);
  EXPECT_EQ(render(), "<p>lonely x</p>");
  Write("forbidden.html", "<p>{{.Nope}}</p>");
  EXPECT_EQ(render(), render_file());
  // The comparison above would also hold for some other shared error; this pins the cause to the
  // unknown field.
  EXPECT_NE(render().find("can't evaluate field Nope"), std::string::npos);
  std::filesystem::remove(path);
  // With the file gone, the error must be the one for opening it, not the unknown field of the
  // template parsed before.
  EXPECT_EQ(render(), render_file());
}

}  // namespace
}  // namespace tovo_mg::templates
