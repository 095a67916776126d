/*
 * Checks the comma-separated reader by itself, then the parser through a fixture with one flag of
 * each kind. The fixture's members are the flags' targets: their initial values serve as defaults,
 * and after a parse the tests read the results from them. Error texts are compared in full, so a
 * change of wording in the parser shows up here.
 */
#include "cmd/flags.h"

#include <gtest/gtest.h>

namespace tovo_mg::cmd {
namespace {

// An empty error text marks a case that must succeed; otherwise the fields are not looked at.
TEST(CsvTest, Table) {
  struct Case {
    std::string in;
    std::vector<std::string> fields;
    std::string error;
  };
  // Columns in the errors count from 1. The unclosed "ab runs out at index 3 and "a"b meets its
  // stray b at index 3, so both report column 4. A blank before the quote makes the field an
  // unquoted one, hence the bare quote at column 2.
  const std::vector<Case> cases = {
      {"", {}, ""},
      {"10.0.0.1", {"10.0.0.1"}, ""},
      {"10.0.0.1,10.0.0.2", {"10.0.0.1", "10.0.0.2"}, ""},
      {"10.0.0.1, 10.0.0.2", {"10.0.0.1", " 10.0.0.2"}, ""},  // blanks kept
      {"a,,b,", {"a", "", "b", ""}, ""},
      {"\"a,b\",c", {"a,b", "c"}, ""},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}, ""},
      {"a\nb", {"a"}, ""},   // one line only
      {"\n\na", {"a"}, ""},  // empty lines first are skipped
      {"a\"b", {}, "parse error on line 1, column 2: bare \" in non-quoted-field"},
      {"\"ab",
       {},
       "parse error on line 1, column 4: extraneous or missing \" in quoted-field"},
      {"\"a\"b",
       {},
       "parse error on line 1, column 4: extraneous or missing \" in quoted-field"},
      {" \"a\"", {}, "parse error on line 1, column 2: bare \" in non-quoted-field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ReadCsvRecord(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, c.fields);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

class FlagSetTest : public ::testing::Test {
 protected:
  // Registration reads the defaults from the members, which are already initialized when SetUp
  // runs.
  void SetUp() override {
    flags_.StringVar(&addr_, "listen-addr", "addr");
    flags_.StringsVar(&allow_, "allow-addr", "allow");
    flags_.BoolVar(&help_, "help", 'h', "help");
  }
  // Positional arguments pile up in positional_ when a test parses more than once.
  common::Status Parse(std::vector<std::string> args) {
    return flags_.Parse(args, &positional_);
  }
  FlagSet flags_;
  std::string addr_ = ":9100";
  std::vector<std::string> allow_ = {"127.0.0.1"};
  bool help_ = false;
  std::vector<std::string> positional_;
};

TEST_F(FlagSetTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--port", "9100"}, "unknown flag: --port"},
      {{"--port=9100"}, "unknown flag: --port"},
      {{"-p"}, "unknown shorthand flag: 'p' in -p"},
      {{"-hx"}, "unknown shorthand flag: 'x' in -hx"},
      {{"--listen-addr"}, "flag needs an argument: --listen-addr"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--allow-addr", "a\"b"},
       "invalid argument \"a\\\"b\" for \"--allow-addr\" flag: parse error on line 1, "
       "column 2: bare \" in non-quoted-field"},
      {{"--help=maybe"},
       "invalid argument \"maybe\" for \"-h, --help\" flag: invalid syntax: want true "
       "or false"},
  };
  // All cases share one flag set, and a failed parse may leave traces: "-hx" turns help_ on before
  // it stops at x. Only the error text is checked for that reason.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const common::Status st = Parse(c.args);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), c.error);
  }
}

TEST_F(FlagSetTest, ValuesPositionalsAndLists) {
  ASSERT_TRUE(
      Parse({"stray", "--listen-addr", "a:1", "--allow-addr=10.0.0.1",
             "--listen-addr=b:2", "--allow-addr", "10.0.0.2,\"x,y\"", "--", "--help"})
          .ok());
  EXPECT_EQ(addr_, "b:2");  // last one wins
  EXPECT_EQ(allow_, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "x,y"}));
  EXPECT_FALSE(help_);  // after "--" it is positional
  EXPECT_EQ(positional_, (std::vector<std::string>{"stray", "--help"}));
}

// The value has no fields, yet it counts as the first use and removes the default.
TEST_F(FlagSetTest, EmptyListValueEmptiesTheList) {
  ASSERT_TRUE(Parse({"--allow-addr="}).ok());
  EXPECT_TRUE(allow_.empty());
}

// A flag that needs a value takes the next argument unexamined, so help_ stays off.
TEST_F(FlagSetTest, ValueMayLookLikeAFlag) {
  ASSERT_TRUE(Parse({"--listen-addr", "--help"}).ok());
  EXPECT_EQ(addr_, "--help");
  EXPECT_FALSE(help_);
}

TEST_F(FlagSetTest, ReportsWhereValuesStood) {
  FlagSet f;
  std::string secret;
  f.StringVar(&secret, "secret", "s");
  std::vector<std::string> pos;
  std::vector<std::tuple<std::string, size_t, size_t>> seen;
  ASSERT_TRUE(f.Parse({"--secret", "a", "x", "--secret=b"}, &pos,
                      [&](const std::string& n, size_t i, size_t off) {
                        seen.emplace_back(n, i, off);
                      })
                  .ok());
  // A value in its own argument is reported at offset 0. In "--secret=b" it follows nine
  // characters, hence 9. The index counts all arguments, so the positional "x" at 2 moves the
  // second value to 3 but is not reported itself.
  EXPECT_EQ(seen, (std::vector<std::tuple<std::string, size_t, size_t>>{
                      {"secret", 1, 0}, {"secret", 3, 9}}));
}

}  // namespace
}  // namespace tovo_mg::cmd
