// The storage pools query against a manager answered in-process: the first
// pool of a zone that is up names it, and only a path that names a zone is
// held to the budget of a label.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "tovo/query_control.h"
#include "tovo/testing/fake_cloud.h"
#include "tovo/tovo.h"

namespace tovo_mg::tovo {
namespace {

using testing::ClientOf;
using testing::FakeCloud;
using testing::Pools;

// States and types are read as written: "up" is not up, and "rbd" is
// another type than "RBD", whose pools are named "unknown".
TEST(PoolsQueryTest, FirstPoolThatIsUpNamesTheZone) {
  FakeCloud cloud;
  cloud.lists["storagepools"] = {
      R"({"zoneid":"z1","state":"Up","type":"NetworkFilesystem","path":"/nfs"})",
      R"({"zoneid":"z1","state":"Up","type":"RBD","path":"rbd1"})",
      R"({"zoneid":"z2","state":"Up","type":"RBD","path":""})",
      R"({"zoneid":"z3","state":"Up","type":"rbd","path":"lower"})",
      R"({"zoneid":"z4","state":"Maintenance","type":"RBD","path":"m"})",
      R"({"zoneid":"z4","state":"up","type":"RBD","path":"lower-state"})",
      R"({"zoneid":"z5","state":"Down","type":"RBD","path":"down"})",
      R"({"zoneid":"z5","state":"Up","type":"RBD","path":"p2"})",
      R"({"zoneid":"z5","state":"Up","type":"RBD","path":"p3"})",
  };
  auto [client, fake] = ClientOf(cloud.Manager());
  auto pools = Pools(*client);
  ASSERT_TRUE(pools.ok()) << pools.error().text();
  const std::unordered_map<std::string, std::string> want = {
      {"z1", "unknown"}, {"z2", ""}, {"z3", "unknown"}, {"z5", "p2"}};
  EXPECT_EQ(*pools, want);
  EXPECT_EQ(fake->requests().size(), 1u);
}

// A path that would name a zone past the budget of a label fails the query
// at once, with a text that names the budget; a long path that names no
// zone is no label, and one as long as a label may be is served.
TEST(PoolsQueryTest, BudgetsFailTheQueryNamingThem) {
  const std::string long_path(5000, 'p');
  const auto pool = [](const std::string& zone, const std::string& state,
                       const std::string& type, const std::string& path) {
    return R"({"zoneid":")" + zone + R"(","state":")" + state + R"(","type":")" + type +
           R"(","path":")" + path + R"("})";
  };
  struct Row {
    const char* name;
    std::vector<std::string> pools;
    std::string error;  // "": the query serves `named`
    std::unordered_map<std::string, std::string> named;
  };
  const std::vector<Row> rows = {
      {"long pool path",
       {pool("z1", "Up", "RBD", long_path)},
       "error listing storage pools: the storage pool path of zone \"z1\" has 5000 "
       "bytes, more than the 4096 a label value may hold",
       {}},
      {"long paths that name no zone",
       {pool("z1", "Down", "RBD", long_path), pool("z1", "Up", "RBD", "p1"),
        pool("z1", "Up", "RBD", long_path),
        pool("z2", "Up", "NetworkFilesystem", long_path),
        pool("z3", "Maintenance", "RBD", long_path)},
       "",
       {{"z1", "p1"}, {"z2", "unknown"}}},
      {"a path as long as a label may be",
       {pool("z1", "Up", "RBD", std::string(kMaxLabelBytes, 'p'))},
       "",
       {{"z1", std::string(kMaxLabelBytes, 'p')}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeCloud cloud;
    cloud.lists["storagepools"] = row.pools;
    auto [client, fake] = ClientOf(cloud.Manager());
    auto pools = Pools(*client);
    if (row.error.empty()) {
      ASSERT_TRUE(pools.ok()) << pools.error().text();
      EXPECT_EQ(*pools, row.named);
    } else {
      ASSERT_FALSE(pools.ok());
      EXPECT_EQ(pools.error().text(), row.error);
      // The budget passed is the cause, behind the query's prefix.
      ASSERT_NE(pools.error().cause(), nullptr);
      EXPECT_EQ(row.error.substr(row.error.find(": ") + 2),
                pools.error().cause()->text());
    }
    EXPECT_EQ(fake->requests().size(), 1u);
  }
}

}  // namespace
}  // namespace tovo_mg::tovo
