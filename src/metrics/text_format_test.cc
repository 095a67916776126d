/*
 * Checks number formatting against a table, and one encoded family byte for byte.
 */
#include "metrics/text_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tovo_mg::metrics {
namespace {

// The table covers both sides of each switch to exponent form: 100000 and 1e+06, 0.0001 and 1e-05.
// 9007199254740993 is 2^53 + 1, which a double cannot hold, so it is stored as 9007199254740992.
TEST(FormatFloatTest, Table) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"},
      {1, "1"},
      {-1, "-1"},
      {75, "75"},
      {12.5, "12.5"},
      {100000, "100000"},
      {1e6, "1e+06"},
      {123456789, "1.23456789e+08"},
      {1.7e12, "1.7e+12"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.1 + 0.2, "0.30000000000000004"},
      {9007199254740993.0, "9.007199254740992e+15"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [v, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(FormatFloat(v), want);
    // NaN never equals itself, so it cannot be compared after reading back.
    if (std::isfinite(v)) {
      EXPECT_EQ(std::stod(FormatFloat(v)), v);  // round-trips
    }
  }
}

TEST(TextFamilyTest, EscapesHelpAndLabelValues) {
  MetricFamily f;
  f.name = "tovo_mg_zone_x";
  f.help = "help with \\ and\nnewline \"quoted\"";
  f.metrics.push_back({{{"MG", "m\"g"}, {"ZONE", "a\\b\nc"}}, 1.5});
  // A sample without labels is written without braces.
  f.metrics.push_back({{}, 2});
  std::string out;
  AppendTextFamily(out, f);
  EXPECT_EQ(out,
            "# HELP tovo_mg_zone_x help with \\\\ and\\nnewline \"quoted\"\n"
            "# TYPE tovo_mg_zone_x gauge\n"
            "tovo_mg_zone_x{MG=\"m\\\"g\",ZONE=\"a\\\\b\\nc\"} 1.5\n"
            "tovo_mg_zone_x 2\n");
}

}  // namespace
}  // namespace tovo_mg::metrics
