// The zones query against a manager answered in-process: the zones in the
// order of the answer, repeats and all, and the budgets of their names and
// number; and what each of the four queries makes of a cloud with nothing
// in it.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovo/testing/fake_cloud.h"
#include "tovo/tovo.h"

namespace tovo_mg::tovo {
namespace {

using testing::ClientOf;
using testing::FakeAnswer;
using testing::FakeCloud;
using testing::FakeRequest;
using testing::Join;
using testing::Repeat;

// How many records a query's part holds, or its error.
template <class T>
common::Result<size_t> SizeOf(const common::Result<T>& part) {
  if (!part.ok()) return part.error();
  return part->size();
}

// Every query of a cloud with nothing in it succeeds with nothing and warns
// of nothing, whether the manager writes the empty list as an empty object,
// as a stock one does, or with a count of 0. The machines take both
// listings: a project listing without a machine outside a project is no
// whole list.
TEST(EmptyCloudTest, EveryQueryGivesAnEmptyResult) {
  // The size of the query's part, and its warnings.
  using Query =
      std::function<common::Result<size_t>(Client&, std::vector<InventoryWarning>*)>;
  struct Row {
    const char* command;
    Query query;
    std::vector<std::string> projectids;  // of each request, "" for none
  };
  const std::vector<Row> rows = {
      {"listZones",
       [](Client& c, std::vector<InventoryWarning>* w) {
         return SizeOf(testing::Zones(c, {}, w));
       },
       {""}},
      {"listVirtualMachines",
       [](Client& c, std::vector<InventoryWarning>* w) {
         return SizeOf(testing::Machines(c, {}, w));
       },
       {"-1", ""}},
      {"listCapacity",
       [](Client& c, std::vector<InventoryWarning>* w) {
         return SizeOf(testing::Capacities(c, {}, w));
       },
       {""}},
      {"listStoragePools",
       [](Client& c, std::vector<InventoryWarning>* w) {
         return SizeOf(testing::Pools(c, {}, w));
       },
       {""}},
  };
  const FakeCloud empty;
  for (const Row& row : rows) {
    for (const bool empty_object : {true, false}) {
      SCOPED_TRACE(std::string(row.command) +
                   (empty_object ? ", an empty object" : ", a count of 0"));
      auto [client, fake] = ClientOf(empty.Manager([&](const FakeRequest& r) {
        std::optional<FakeAnswer> a;
        if (empty_object) {
          std::string key;
          for (const char c : r.command) {
            key += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 'a' - 'A' : c);
          }
          a.emplace();
          a->body = "{ \"" + key + "response\" : { } }";
        }
        return a;
      }));
      std::vector<InventoryWarning> warnings;
      const common::Result<size_t> size = row.query(*client, &warnings);
      ASSERT_TRUE(size.ok()) << size.error().text();
      EXPECT_EQ(*size, 0u);
      EXPECT_TRUE(warnings.empty());
      std::vector<std::string> projectids;
      for (const FakeRequest& r : fake->requests()) {
        EXPECT_EQ(r.command, row.command);
        EXPECT_EQ(r.page(), 1);
        projectids.push_back(r.Param("projectid"));
      }
      EXPECT_EQ(projectids, row.projectids);
    }
  }
}

TEST(ZonesQueryTest, ZonesInTheOrderOfTheAnswerWithRepeats) {
  FakeCloud cloud;
  cloud.lists["zones"] = {
      R"({"id":"z2","name":"Two"})", R"({"id":"z1","name":"One"})",
      R"({"id":"z2","name":"Two"})", R"({"id":"z3","name":"Zürich \"3\""})",
      R"({"name":"no id"})",
  };
  auto [client, fake] = ClientOf(cloud.Manager());
  auto zones = testing::Zones(*client);
  ASSERT_TRUE(zones.ok()) << zones.error().text();
  std::vector<std::pair<std::string, std::string>> got;
  for (const Zone& z : *zones) got.emplace_back(z.id, z.name);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"z2", "Two"},
      {"z1", "One"},
      {"z2", "Two"},
      {"z3", "Z\xC3\xBCrich \"3\""},
      {"", "no id"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(fake->requests().size(), 1u);
}

// What a manager sends past a budget fails the query at once, with a text
// that names the budget, and no further page is asked; what reaches the
// budget exactly is served.
TEST(ZonesQueryTest, BudgetsFailTheQueryNamingThem) {
  const std::string long_name(5000, 'n');
  const std::string long_zone = R"({"id":"z2","name":")" + long_name + R"("})";
  const std::string too_long =
      "error listing zones: the name of zone \"z2\" has 5000 bytes, more than the 4096 "
      "a label value may hold";
  struct Row {
    const char* name;
    std::vector<std::string> zones;
    std::string error;  // "": the query serves every zone
    size_t requests;
  };
  const std::vector<Row> rows = {
      {"long zone name", {R"({"id":"z1","name":"one"})", long_zone}, too_long, 1},
      // 1,202 zones, 500 a page: the fault on page 1 leaves pages 2 and 3.
      {"long zone name on the first of three pages",
       Join({{R"({"id":"z1","name":"one"})", long_zone},
             Repeat("z", R"("name":"n")", 1200)}),
       too_long, 1},
      {"a name as long as a label may be",
       {R"({"id":"z1","name":")" + std::string(kMaxLabelBytes, 'n') + R"("})"},
       "",
       1},
      {"too many zones", Repeat("z", R"("name":"n")", 10001),
       "error listing zones: the answer names more than 10000 zones (the most one "
       "scrape serves)",
       21},
      {"as many zones as one scrape serves", Repeat("z", R"("name":"n")", 10000), "", 20},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeCloud cloud;
    cloud.lists["zones"] = row.zones;
    auto [client, fake] = ClientOf(cloud.Manager());
    auto zones = testing::Zones(*client);
    if (row.error.empty()) {
      ASSERT_TRUE(zones.ok()) << zones.error().text();
      EXPECT_EQ(zones->size(), row.zones.size());
    } else {
      ASSERT_FALSE(zones.ok());
      EXPECT_EQ(zones.error().text(), row.error);
      // The budget passed is the cause, behind the query's prefix.
      ASSERT_NE(zones.error().cause(), nullptr);
      EXPECT_EQ(row.error.substr(row.error.find(": ") + 2),
                zones.error().cause()->text());
    }
    EXPECT_EQ(fake->requests().size(), row.requests);
  }
}

}  // namespace
}  // namespace tovo_mg::tovo
