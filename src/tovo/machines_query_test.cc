// The machines query against a manager answered in-process: machines
// counted per zone by their exact state, and those that projects own
// counted once whichever kind of manager lists them.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tovo/testing/fake_cloud.h"
#include "tovo/tovo.h"

namespace tovo_mg::tovo {
namespace {

using testing::ClientOf;
using testing::FakeCloud;
using testing::FakeRequest;
using testing::Join;
using testing::Machines;
using testing::Repeat;

// Only "Running" and "Stopped", as written, count; a machine in another
// state, or in none, still makes its zone's record, and one without a zone
// is counted under the empty zone id.
TEST(MachinesQueryTest, VirtualMachinesCountedByExactState) {
  FakeCloud cloud;
  cloud.lists["virtualmachines"] =
      Join({Repeat("a", R"("zoneid":"zA","state":"Running")", 3),
            Repeat("b", R"("zoneid":"zA","state":"Stopped")", 2),
            {R"({"id":"c","zoneid":"zA","state":"Starting"})"},
            Repeat("d", R"("zoneid":"zB","state":"running")", 2),
            {R"({"id":"e","zoneid":"zB","state":"STOPPED"})",
             R"({"id":"f","zoneid":"zB","state":"Error"})",
             R"({"id":"g","zoneid":"zC","state":"Stopped"})",
             R"({"id":"h","state":"Running"})", R"({"id":"i","zoneid":"zD"})"}});
  auto [client, fake] = ClientOf(cloud.Manager());
  auto vms = Machines(*client);
  ASSERT_TRUE(vms.ok()) << vms.error().text();
  struct Want {
    const char* zone;
    double running, stopped;
  };
  const std::vector<Want> want = {
      {"zA", 3, 2}, {"zB", 0, 0}, {"zC", 0, 1}, {"", 1, 0}, {"zD", 0, 0}};
  EXPECT_EQ(vms->size(), want.size());
  for (const Want& w : want) {
    SCOPED_TRACE(w.zone);
    auto it = vms->find(w.zone);
    ASSERT_NE(it, vms->end());
    EXPECT_EQ(it->second.running_vm_total, w.running);
    EXPECT_EQ(it->second.stopped_vm_total, w.stopped);
  }
}

// Machines that projects own, on both kinds of manager, over several pages:
// an older one lists only those with projectid=-1 (so the plain listing
// follows), a newer one every machine (so it alone is asked). Either way
// every machine is counted once and every page asked once.
TEST(MachinesQueryTest, ProjectMachinesAreCountedOnBothKindsOfManager) {
  FakeCloud cloud;
  cloud.lists["virtualmachines"] =
      Join({Repeat("a", R"("zoneid":"zA","state":"Running")", 400),
            Repeat("p", R"("zoneid":"zA","state":"Running","projectid":"p1")", 350),
            Repeat("b", R"("zoneid":"zB","state":"Stopped")", 300),
            Repeat("q", R"("zoneid":"zB","state":"Stopped","projectid":"p2")", 300)});
  struct Row {
    const char* name;
    bool old_projects;
    // projectid of each request in order ("" for none), and its page.
    std::vector<std::pair<std::string, int>> requests;
  };
  const std::vector<Row> rows = {
      {"a newer manager", false, {{"-1", 1}, {"-1", 2}, {"-1", 3}}},
      {"an older manager", true, {{"-1", 1}, {"-1", 2}, {"", 1}, {"", 2}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeCloud manager = cloud;
    manager.old_projects = row.old_projects;
    auto [client, fake] = ClientOf(manager.Manager());
    std::vector<InventoryWarning> warnings;
    auto vms = Machines(*client, {}, &warnings);
    ASSERT_TRUE(vms.ok()) << vms.error().text();
    EXPECT_EQ(vms->at("zA").running_vm_total, 750);
    EXPECT_EQ(vms->at("zB").stopped_vm_total, 600);
    // No machine was seen twice, and no listing was refused or incomplete.
    EXPECT_TRUE(warnings.empty());
    std::vector<std::pair<std::string, int>> got;
    for (const FakeRequest& r : fake->requests()) {
      got.emplace_back(r.Param("projectid"), r.page());
    }
    EXPECT_EQ(got, row.requests);
  }
}

}  // namespace
}  // namespace tovo_mg::tovo
