#include "metrics/registry.h"

#include <gtest/gtest.h>

#include "metrics/testing/stub_collector.h"
#include "metrics/text_format.h"

namespace tovo_mg::metrics {
namespace {

using testing::StubCollector;

TEST(RegistryTest, RefusesInvalidAndRepeatedDescriptors) {
  Registry r;
  auto bad = std::make_shared<StubCollector>(
      std::vector<Desc>{Desc("a", "h", {}, {{"MG", "\xff"}})});
  const common::Status st = r.Register(bad);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find("is not valid UTF-8"), std::string::npos);

  auto good = std::make_shared<StubCollector>(
      std::vector<Desc>{Desc("a", "h", {}, {{"MG", "m"}})});
  EXPECT_TRUE(r.Register(good).ok());
  auto again = std::make_shared<StubCollector>(
      std::vector<Desc>{Desc("a", "h", {}, {{"MG", "m"}})});
  EXPECT_FALSE(r.Register(again).ok());
}

TEST(RegistryTest, GathersSortedAndDropsRepeatedSeries) {
  std::vector<Desc> descs;
  descs.emplace_back("zz_vms", "zz vms", std::vector<std::string>{"ZONE"},
                     std::vector<LabelPair>{{"MG", "m"}});
  descs.emplace_back("aa_pool", "aa pool", std::vector<std::string>{"ZONE", "POOL"},
                     std::vector<LabelPair>{{"MG", "m"}});
  descs.emplace_back("empty", "never sampled", std::vector<std::string>{},
                     std::vector<LabelPair>{});
  Registry r;
  ASSERT_TRUE(r.Register(std::make_shared<StubCollector>(
                             std::move(descs),
                             std::vector<StubCollector::Row>{
                                 {0, 1, {"b-zone"}},
                                 {0, 2, {"a-zone"}},
                                 {1, 5, {"a-zone", "pool2"}},
                                 {0, 3, {"b-zone"}},  // same series as the first: dropped
                                 {1, 6, {"a-zone", "pool1"}},
                                 {0, 4, {"b-zone"}},  // and again
                             }))
                  .ok());
  CollectContext ctx;
  Gathered g = r.Gather(ctx);
  ASSERT_EQ(g.families.size(), 2u);
  EXPECT_EQ(g.families[0].name, "aa_pool");
  EXPECT_EQ(g.families[0].metrics[0].labels[1].value, "pool1");
  EXPECT_EQ(g.families[1].name, "zz_vms");
  ASSERT_EQ(g.families[1].metrics.size(), 2u);
  EXPECT_EQ(g.families[1].metrics[0].labels[1].value, "a-zone");
  EXPECT_EQ(g.families[1].metrics[1].value, 1);  // the first one stays
  ASSERT_FALSE(g.error.ok());
  EXPECT_EQ(g.error.error().text(),
            "2 error(s) occurred:\n"
            "* collected metric \"zz_vms\" { label:{name:\"MG\" value:\"m\"} "
            "label:{name:\"ZONE\" value:\"b-zone\"} gauge:{value:3} } was "
            "collected before with the same name and label values\n"
            "* collected metric \"zz_vms\" { label:{name:\"MG\" value:\"m\"} "
            "label:{name:\"ZONE\" value:\"b-zone\"} gauge:{value:4} } was "
            "collected before with the same name and label values");
}

// `count` samples of one family, each with its own label value of `bytes`
// bytes (or all the same one). The value is padded with quotes, escaped to
// twice its size in the text.
std::shared_ptr<StubCollector> Many(size_t count, size_t bytes, bool same) {
  return std::make_shared<StubCollector>(
      std::vector<Desc>{Desc("many", "many \\ samples", {"ZONE"}, {{"MG", "m"}})},
      std::vector<StubCollector::Row>{},
      StubCollector::Generated{0, count, [bytes, same](size_t i) {
                                 std::string label =
                                     same ? std::string() : std::to_string(i);
                                 label.resize(bytes, '"');
                                 return std::vector<std::string>{label};
                               }});
}

std::string EncodedText(const Gathered& g) {
  std::string text;
  for (const auto& f : g.families) AppendTextFamily(text, f);
  return text;
}

// The size a gathering counts is the text the encoder writes, escapes and
// all, so the budget holds for the bytes sent.
TEST(RegistryTest, CountsTheTextItsFamiliesEncodeTo) {
  std::vector<Desc> descs;
  descs.emplace_back("zz_vms", "zz \\ vms\n", std::vector<std::string>{"ZONE"},
                     std::vector<LabelPair>{{"MG", "m\"g"}});
  descs.emplace_back("aa_pool", "aa pool", std::vector<std::string>{"ZONE", "POOL"},
                     std::vector<LabelPair>{{"MG", "m"}});
  Registry r;
  ASSERT_TRUE(r.Register(std::make_shared<StubCollector>(
                             std::move(descs),
                             std::vector<StubCollector::Row>{
                                 {0, 1e6, {"a\\b\nc\""}},
                                 {0, 0.1 + 0.2, {""}},
                                 {1, -1.5e-7, {"x", "p\"\"q"}},
                                 {0, 2, {"a\\b\nc\""}},  // repeated: not counted
                             }))
                  .ok());
  CollectContext ctx;
  const Gathered g = r.Gather(ctx);
  EXPECT_EQ(g.text_bytes, EncodedText(g).size());
}

// Past the budget the gathering holds nothing, the collector stops and the
// scrapes are told why; just below it everything is served.
TEST(RegistryTest, ExpositionPastItsBudgetIsDropped) {
  // A sample's line is a little under 8 KiB: its label value of 4,000 bytes
  // is escaped to twice its size.
  const size_t per_sample = 8 * 1024;
  struct Row {
    size_t count;
    bool fails;
  };
  for (const Row row : {Row{kMaxExpositionBytes / per_sample - 100, false},
                        Row{kMaxExpositionBytes / per_sample + 300, true}}) {
    SCOPED_TRACE(row.count);
    auto many = Many(row.count, 4000, false);
    Registry r;
    ASSERT_TRUE(r.Register(many).ok());
    CollectContext ctx;
    const Gathered g = r.Gather(ctx);
    if (!row.fails) {
      EXPECT_FALSE(ctx.failure);
      EXPECT_TRUE(g.error.ok());
      EXPECT_EQ(g.text_bytes, EncodedText(g).size());
      EXPECT_LE(g.text_bytes, kMaxExpositionBytes);
      continue;
    }
    const std::string want =
        "the exposition grew past 64 MiB of text (the budget of one collection) and was "
        "dropped";
    ASSERT_TRUE(ctx.failure);
    EXPECT_EQ(ctx.failure->text(), want);
    ASSERT_FALSE(g.error.ok());
    EXPECT_EQ(g.error.error().text(), want);
    EXPECT_TRUE(g.families.empty());
    EXPECT_EQ(g.text_bytes, 0u);
    EXPECT_LT(many->counts().handed,
              row.count);  // it stopped at the sample past the budget
  }
}

// Thousands of zones under one name repeat every series: the first errors
// are kept whole, the rest counted in the total and the last line.
TEST(RegistryTest, RepeatedSeriesKeepTheirFirstErrorsWhole) {
  for (const size_t repeats : {kErrorsKeptWhole, kErrorsKeptWhole + 1, size_t{5000}}) {
    SCOPED_TRACE(repeats);
    auto many = Many(repeats + 1, 4096, true);
    Registry r;
    ASSERT_TRUE(r.Register(many).ok());
    CollectContext ctx;
    const Gathered g = r.Gather(ctx);
    ASSERT_EQ(g.families.size(), 1u);
    ASSERT_EQ(g.families[0].metrics.size(), 1u);
    EXPECT_EQ(g.families[0].metrics[0].value, 0);  // the first stays
    ASSERT_FALSE(g.error.ok());
    const std::string& text = g.error.error().text();
    EXPECT_TRUE(text.starts_with(std::to_string(repeats) + " error(s) occurred:\n"));
    size_t whole = 0;
    for (size_t at = 0; (at = text.find("\n* collected metric", at)) != std::string::npos;
         ++at) {
      ++whole;
    }
    EXPECT_EQ(whole, kErrorsKeptWhole);
    EXPECT_NE(text.find("gauge:{value:10} } was collected before"), std::string::npos);
    const size_t left = repeats - kErrorsKeptWhole;
    if (left == 0) {
      EXPECT_EQ(text.find("left out"), std::string::npos);
    } else {
      EXPECT_TRUE(
          text.ends_with("\n* " + std::to_string(left) + " more error(s) left out"));
    }
  }
}

TEST(RegistryTest, OneErrorStandsAlone) {
  const common::Status one = JoinErrors({common::Error("x")});
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().text(), "x");
  EXPECT_TRUE(JoinErrors({}).ok());
}

}  // namespace
}  // namespace tovo_mg::metrics
