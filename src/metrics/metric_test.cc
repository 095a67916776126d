/*
 * Tests which descriptors are accepted, how their faults are worded and how constant gauge samples
 * are put together. Faults are read from err() after construction, so a table can hold valid and
 * invalid descriptors side by side.
 */
#include "metrics/metric.h"

#include <gtest/gtest.h>

namespace tovo_mg::metrics {
namespace {

TEST(DescTest, ValidityTable) {
  struct Case {
    std::string name;
    Desc desc;
    std::string want_error;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"plain", Desc("a_b", "h", {"ZONE"}, {{"MG", "m"}}), ""},
      {"non-ASCII manager name is fine", Desc("a", "h", {}, {{"MG", "Zürich"}}), ""},
      {"invalid UTF-8 in a constant label",
       Desc("a", "h a", {"ZONE"}, {{"MG", "bad\xff"}}),
       "descriptor Desc{fqName: \"a\", help: \"h a\", constLabels: "
       "{MG=\"bad\\xff\"}, variableLabels: {ZONE}} is invalid: label value "
       "\"bad\\xff\" is not valid UTF-8"},
      {"bad metric name", Desc("1a", "h", {}, {}),
       "descriptor Desc{fqName: \"1a\", help: \"h\", constLabels: {}, "
       "variableLabels: {}} is invalid: \"1a\" is not a valid metric name"},
      {"reserved label name", Desc("a", "h", {"__x"}, {}), "is not a valid label name"},
      {"label twice", Desc("a", "h", {"MG"}, {{"MG", "m"}}), "duplicate label names"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.want_error.empty()) {
      EXPECT_TRUE(c.desc.err().ok()) << c.desc.err().error().text();
      continue;
    }
    ASSERT_FALSE(c.desc.err().ok());
    // Searching for a part of the text lets a row give either the full message or just its telling
    // words.
    EXPECT_NE(c.desc.err().error().text().find(c.want_error), std::string::npos)
        << c.desc.err().error().text();
  }
  // The UTF-8 fault keeps its own text as the wrapped cause.
  Desc bad("a", "h", {}, {{"MG", "\xff"}});
  // An ASSERT, because the next statement dereferences the cause.
  ASSERT_TRUE(!bad.err().ok() && bad.err().error().cause());
  EXPECT_EQ(bad.err().error().cause()->text(),
            "label value \"\\xff\" is not valid UTF-8");
}

TEST(ConstGaugeTest, SortsLabelsAndChecksValues) {
  Desc d("m", "h", {"ZONE", "POOL"}, {{"MG", "x"}});
  auto s = NewConstGauge(d, 2.5, {"z1", "p1"});
  ASSERT_TRUE(s.ok());
  // POOL comes before ZONE although the descriptor names ZONE first, and each value has stayed
  // with its own label.
  const std::vector<LabelPair> want = {{"MG", "x"}, {"POOL", "p1"}, {"ZONE", "z1"}};
  EXPECT_EQ(s->metric.labels, want);
  EXPECT_EQ(s->metric.value, 2.5);
  EXPECT_FALSE(NewConstGauge(d, 1, {"only one"}).ok());
  // The count is right here, but "\xc3" opens a two-byte UTF-8 sequence whose second byte is
  // absent.
  EXPECT_FALSE(NewConstGauge(d, 1, {"z", "\xc3"}).ok());
}

}  // namespace
}  // namespace tovo_mg::metrics
