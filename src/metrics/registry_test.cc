#include "metrics/registry.h"

#include <gtest/gtest.h>

namespace metrics {
namespace {

// Hands over a fixed list of (desc index, value, label values).
class FixedCollector : public Collector {
 public:
  struct Row {
    int desc;
    double value;
    std::vector<std::string> labels;
  };
  FixedCollector(std::vector<Desc> descs, std::vector<Row> rows)
      : descs_(std::move(descs)), rows_(std::move(rows)) {}
  void Describe(const std::function<void(const Desc*)>& sink) const override {
    for (const auto& d : descs_) sink(&d);
  }
  void Collect(const std::function<void(Sample)>& sink, CollectContext&) override {
    for (const auto& r : rows_)
      sink(NewConstGauge(descs_[r.desc], r.value, r.labels).value());
  }

 private:
  std::vector<Desc> descs_;
  std::vector<Row> rows_;
};

TEST(RegistryTest, RefusesInvalidAndRepeatedDescriptors) {
  Registry r;
  auto bad = std::make_shared<FixedCollector>(
      std::vector<Desc>{Desc("a", "h", {}, {{"MG", "\xff"}})},
      std::vector<FixedCollector::Row>{});
  const common::Status st = r.Register(bad);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find("is not valid UTF-8"), std::string::npos);

  auto good = std::make_shared<FixedCollector>(
      std::vector<Desc>{Desc("a", "h", {}, {{"MG", "m"}})},
      std::vector<FixedCollector::Row>{});
  EXPECT_TRUE(r.Register(good).ok());
  auto again = std::make_shared<FixedCollector>(
      std::vector<Desc>{Desc("a", "h", {}, {{"MG", "m"}})},
      std::vector<FixedCollector::Row>{});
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
  ASSERT_TRUE(r.Register(std::make_shared<FixedCollector>(
                             std::move(descs),
                             std::vector<FixedCollector::Row>{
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

TEST(RegistryTest, OneErrorStandsAlone) {
  const common::Status one = JoinErrors({common::Error("x")});
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().text(), "x");
  EXPECT_TRUE(JoinErrors({}).ok());
}

}  // namespace
}  // namespace metrics
