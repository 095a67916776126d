// The lists of the zone inventory against a manager answered in-process:
// paging, repeated and reordered pages, refusals, API errors, failures of
// the way to the manager, out of memory and abandoned scrapes. A new fault
// of a manager is a row in one of the tables here.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tovo/testing/fake_cloud.h"

namespace tovo_mg::tovo {
namespace {

using testing::ClientOf;
using testing::FakeAnswer;
using testing::FakeCloud;
using testing::FakeRequest;
using testing::Join;
using testing::Machines;
using testing::Of;
using testing::Repeat;
using Fault = std::function<std::optional<FakeAnswer>(const FakeRequest&)>;

FakeAnswer Answer(int status, std::string body) {
  FakeAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

FakeAnswer Failure(std::string cause) {
  FakeAnswer a;
  a.failure = std::move(cause);
  return a;
}

// `answer` with the count of its list replaced.
FakeAnswer WithCount(FakeAnswer answer, size_t was, size_t count) {
  const std::string from = "\"count\":" + std::to_string(was);
  const size_t at = answer.body.find(from);
  if (at != std::string::npos) {
    answer.body.replace(at, from.size(), "\"count\":" + std::to_string(count));
  }
  return answer;
}

// The page of each request, "1" for the first.
std::vector<int> Pages(const std::vector<FakeRequest>& requests) {
  std::vector<int> pages;
  for (const FakeRequest& r : requests) pages.push_back(r.page());
  return pages;
}

std::vector<std::string> RepeatsTold(const std::vector<InventoryWarning>& warnings) {
  std::vector<std::string> told;
  for (const RepeatedIds& w : Of<RepeatedIds>(warnings)) {
    told.push_back(w.command + " " + std::to_string(w.repeated) + " " +
                   std::to_string(w.disagreeing));
  }
  return told;
}

// A stock manager's large cloud, 500 machines a page: page 1, then page 2
// alone, then the other 38 side by side, each asked once, never more than
// eight at once, and the counts as reading them in order.
TEST(PagingTest, PagesAfterTheSecondAreFetchedSideBySide) {
  FakeCloud cloud;
  cloud.lists["virtualmachines"] =
      Join({Repeat("a", R"("zoneid":"zA","state":"Running")", 11000),
            Repeat("b", R"("zoneid":"zB","state":"Stopped")", 8999),
            Repeat("c", R"("zoneid":"zA","state":"Error")", 1)});
  auto [client, fake] = ClientOf(cloud.Manager());
  auto vms = Machines(*client);
  ASSERT_TRUE(vms.ok()) << vms.error().text();
  EXPECT_EQ(vms->at("zA").running_vm_total, 11000);
  EXPECT_EQ(vms->at("zA").stopped_vm_total, 0);
  EXPECT_EQ(vms->at("zB").stopped_vm_total, 8999);
  const std::vector<FakeRequest> asked = fake->requests();
  std::vector<int> want(40);
  for (int p = 1; p <= 40; ++p) want[p - 1] = p;
  EXPECT_EQ(Pages(asked), want);
  EXPECT_EQ(asked[0].params.count("page"), 0u);
  EXPECT_EQ(asked[0].params.count("pagesize"), 0u);
  size_t most = 0;
  for (size_t i = 0; i < asked.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(asked[i].Param("projectid"), "-1");
    if (i > 0) {
      EXPECT_EQ(asked[i].Param("pagesize"), "500");
    }
    most = std::max(most, asked[i].in_flight);
  }
  EXPECT_EQ(asked[0].in_flight, 1u);
  EXPECT_EQ(asked[1].in_flight, 1u);
  EXPECT_LE(most, kMaxInFlight);
  EXPECT_GE(most, 2u);
}

TEST(PagingTest, PagesFoldInPageOrderWhateverTheirSize) {
  FakeCloud zones;
  for (int i = 0; i < 501; ++i) {
    const std::string n = std::to_string(i);
    zones.lists["zones"].push_back(R"({"id":"z)" + n + R"(","name":"n)" + n + R"("})");
  }
  auto [zone_client, zone_fake] = ClientOf(zones.Manager());
  auto all = testing::Zones(*zone_client);
  ASSERT_TRUE(all.ok()) << all.error().text();
  ASSERT_EQ(all->size(), 501u);
  for (int i = 0; i < 501; ++i) ASSERT_EQ((*all)[i].id, "z" + std::to_string(i));
  EXPECT_EQ(zone_fake->requests().size(), 2u);

  FakeCloud pools;
  pools.page_size = 7;
  pools.lists["storagepools"] = Join(
      {Repeat("x", R"("zoneid":"z1","state":"Down","type":"RBD","path":"down")", 8),
       Repeat("y", R"("zoneid":"z1","state":"Up","type":"RBD","path":"late")", 1),
       Repeat("v", R"("zoneid":"z2","state":"Up","type":"NetworkFilesystem","path":"n")",
              13)});
  auto [pool_client, pool_fake] = ClientOf(pools.Manager());
  auto named = testing::Pools(*pool_client);
  ASSERT_TRUE(named.ok()) << named.error().text();
  const std::unordered_map<std::string, std::string> want = {{"z1", "late"},
                                                             {"z2", "unknown"}};
  EXPECT_EQ(*named, want);
  EXPECT_EQ(pool_fake->requests().size(), 4u);  // 22 pools, 7 a page
}

// Pages that arrive out of order fold as in page order: page 3 arrives after
// pages 4 and 5. The first pool that is up, the last capacity of a type
// code and the order of the zones are those of reading the pages in order.
TEST(PagingTest, PagesArrivingOutOfOrderFoldInPageOrder) {
  FakeCloud cloud;
  cloud.page_size = 2;
  cloud.lists["storagepools"] = {
      R"({"zoneid":"z1","state":"Down","type":"RBD","path":"p1a"})",
      R"({"zoneid":"z2","state":"Up","type":"RBD","path":"p1b"})",
      R"({"zoneid":"z1","state":"Maintenance","type":"RBD","path":"p2a"})",
      R"({"zoneid":"z3","state":"Down","type":"RBD","path":"p2b"})",
      R"({"zoneid":"z1","state":"Up","type":"RBD","path":"p3a"})",
      R"({"zoneid":"z3","state":"Up","type":"NetworkFilesystem","path":"p3b"})",
      R"({"zoneid":"z1","state":"Up","type":"RBD","path":"p4a"})",
      R"({"zoneid":"z3","state":"Up","type":"RBD","path":"p4b"})",
      R"({"zoneid":"z2","state":"Up","type":"RBD","path":"p5a"})"};
  cloud.lists["capacities"] = {
      R"({"type":1,"zoneid":"z1","capacityused":1,"capacitytotal":10,"percentused":"10"})",
      R"({"type":0,"zoneid":"z1","capacityused":2,"capacitytotal":10,"percentused":"20"})",
      R"({"type":1,"zoneid":"z1","capacityused":3,"capacitytotal":10,"percentused":"30"})",
      R"({"type":0,"zoneid":"z2","capacityused":4,"capacitytotal":10,"percentused":"40"})",
      R"({"type":1,"zoneid":"z1","capacityused":5,"capacitytotal":10,"percentused":"50"})",
      R"({"type":0,"zoneid":"z1","capacityused":6,"capacitytotal":10,"percentused":"bad"})",
      R"({"type":1,"zoneid":"z1","capacityused":7,"capacitytotal":10,"percentused":"70"})",
      R"({"type":3,"zoneid":"z3","capacityused":8,"capacitytotal":10,"percentused":"80"})",
      R"({"type":0,"zoneid":"z1","capacityused":9,"capacitytotal":10,"percentused":"90"})"};
  for (const char* z :
       {"z1/a", "z2/b", "z3/c", "z4/d", "z5/e", "z1/a", "z7/g", "z8/h", "z9/i"}) {
    const std::string s(z);
    cloud.lists["zones"].push_back(R"({"id":")" + s.substr(0, 2) + R"(","name":")" +
                                   s.substr(3) + R"("})");
  }
  auto [client, fake] = ClientOf(cloud.Manager([&](const FakeRequest& r) {
    std::optional<FakeAnswer> a;
    if (r.page() == 3) {
      a = cloud.Answer(r);
      a->arrival = 1;
    }
    return a;
  }));
  auto pools = testing::Pools(*client);
  ASSERT_TRUE(pools.ok()) << pools.error().text();
  const std::unordered_map<std::string, std::string> want = {
      {"z1", "p3a"}, {"z2", "p1b"}, {"z3", "unknown"}};
  EXPECT_EQ(*pools, want);

  std::vector<InventoryWarning> warnings;
  auto caps = testing::Capacities(*client, {}, &warnings);
  std::vector<std::string> unreadable;
  size_t unreadable_count = 0;
  for (const UnreadablePercents& w : Of<UnreadablePercents>(warnings)) {
    for (const UnreadablePercents::Entry& e : w.kept) {
      unreadable.push_back(e.zoneid + "/" + std::to_string(e.type) + "/" + e.text);
    }
    unreadable_count += w.count;
  }
  ASSERT_TRUE(caps.ok()) << caps.error().text();
  EXPECT_EQ(caps->at("z1").cpu.used, 7);
  EXPECT_EQ(caps->at("z1").memory.used, 9);
  EXPECT_EQ(caps->at("z2").memory.percent_used, 40);
  EXPECT_EQ(caps->at("z3").primary_storage.total, 10);
  EXPECT_EQ(unreadable, std::vector<std::string>{"z1/0/bad"});
  EXPECT_EQ(unreadable_count, 1u);

  auto zones = testing::Zones(*client);
  ASSERT_TRUE(zones.ok()) << zones.error().text();
  std::string order;
  for (const Zone& z : *zones) order += z.name;
  EXPECT_EQ(order, "abcdeaghi");

  // Each list: pages 1 and 2, then 3, 4 and 5 asked side by side, and page
  // 3 answered after 4 and 5.
  const std::vector<FakeRequest> asked = fake->requests();
  ASSERT_EQ(asked.size(), 15u);
  std::vector<int> answered;
  for (const size_t i : fake->answered()) answered.push_back(asked[i].page());
  EXPECT_EQ(answered, (std::vector<int>{1, 2, 4, 5, 3, 1, 2, 4, 5, 3, 1, 2, 4, 5, 3}));
}

// A machine that a later page lists again (the cloud changed between the
// pages; its UUID in the other case) counts once, at its first sighting;
// the list then holds fewer distinct machines than its count, which is
// told, and so is the repeat.
TEST(PagingTest, AMachineOnTwoPagesCountsOnceAndIsTold) {
  FakeCloud cloud;
  cloud.page_size = 2;
  cloud.lists["virtualmachines"] = {
      R"({"id":"aaaaaaaa-0000-0000-0000-00000000000a","zoneid":"zA","state":"Running"})",
      R"({"id":"a2","zoneid":"zA","state":"Running"})",
      R"({"id":"AAAAAAAA-0000-0000-0000-00000000000A","zoneid":"zB","state":"Stopped"})",
      R"({"id":"a3","zoneid":"zB","state":"Running"})"};
  auto [client, fake] = ClientOf(cloud.Manager());
  std::vector<InventoryWarning> warnings;
  auto vms = Machines(*client, {}, &warnings);
  ASSERT_TRUE(vms.ok()) << vms.error().text();
  EXPECT_EQ(vms->at("zA").running_vm_total, 2);
  EXPECT_EQ(vms->at("zB").running_vm_total, 1);
  EXPECT_EQ(vms->at("zB").stopped_vm_total, 0);
  EXPECT_EQ(RepeatsTold(warnings), std::vector<std::string>{"listVirtualMachines 1 1"});
  // Three distinct machines of four: a third page is asked for the fourth,
  // and comes back empty.
  const std::vector<InconsistentList> told = Of<InconsistentList>(warnings);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].shape.pages, 3);
  EXPECT_EQ(told[0].shape.entries, 3u);
  EXPECT_EQ(told[0].shape.largest_count, 4);
  EXPECT_EQ(Pages(fake->requests()), (std::vector<int>{1, 2, 3}));
}

// A list that ends inconsistent keeps its counts as read and is reported
// once, with its figures; a consistent one is not reported. A count that
// always promises one page more is stopped by the pages asked.
TEST(PagingTest, InconsistentListsAreReportedWithTheirFigures) {
  FakeCloud cloud;
  cloud.lists["virtualmachines"] =
      Repeat("a", R"("zoneid":"zA","state":"Running")", 1200);
  struct Row {
    const char* name;
    Fault fault;
    double running;
    std::optional<ListShape> told;
    size_t requests;
  };
  const std::vector<Row> rows = {
      {"consistent", {}, 1200, std::nullopt, 3},
      // Page 2 repeats page 1: 500 of the 1,200 the count promised.
      {"a manager that ignores paging",
       [&](const FakeRequest& r) {
         FakeRequest first = r;
         first.params.erase("page");
         first.params.erase("pagesize");
         return std::optional(cloud.Answer(first));
       },
       500, ListShape{1, 500, 1200, 1200, 2}, 2},
      // The first page's count says 5,000; the next ones 1,200.
      {"a count that shrinks",
       [&](const FakeRequest& r) {
         std::optional<FakeAnswer> a;
         if (r.page() == 1) a = WithCount(cloud.Answer(r), 1200, 5000);
         return a;
       },
       // Pages 3 to 10 are asked side by side; page 4 comes back empty.
       1200, ListShape{3, 1200, 5000, 1200, 0}, 10},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto [client, fake] = ClientOf(cloud.Manager(row.fault));
    std::vector<InventoryWarning> warnings;
    auto vms = Machines(*client, {}, &warnings);
    ASSERT_TRUE(vms.ok()) << vms.error().text();
    EXPECT_EQ(vms->at("zA").running_vm_total, row.running);
    EXPECT_EQ(fake->requests().size(), row.requests);
    const std::vector<InconsistentList> told = Of<InconsistentList>(warnings);
    if (!row.told) {
      EXPECT_TRUE(told.empty());
      continue;
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].command, "listVirtualMachines");
    EXPECT_EQ(told[0].shape.pages, row.told->pages);
    EXPECT_EQ(told[0].shape.entries, row.told->entries);
    EXPECT_EQ(told[0].shape.largest_count, row.told->largest_count);
    EXPECT_EQ(told[0].shape.smallest_count, row.told->smallest_count);
    EXPECT_EQ(told[0].shape.repeated_page, row.told->repeated_page);
  }
}

TEST(PagingTest, PagesAskedAreTheBudgetOfAList) {
  FakeCloud cloud;
  cloud.page_size = 1;
  cloud.lists["zones"] = Repeat("z", R"("name":"n")", 2500);
  // Every page's count promises one entry more than the pages so far hold.
  auto [client, fake] = ClientOf(cloud.Manager([&](const FakeRequest& r) {
    return std::optional(
        WithCount(cloud.Answer(r), 2500, static_cast<size_t>(r.page()) + 1));
  }));
  auto zones = testing::Zones(*client);
  ASSERT_FALSE(zones.ok());
  EXPECT_EQ(zones.error().text(),
            "error listing zones: the list was not complete after 2000 pages (the budget "
            "of one list): 2000 entries of its count of 2001");
  EXPECT_EQ(fake->requests().size(), 2000u);
}

// A fault on the way to the manager or in its answers fails the query with
// its cause, whichever page it hits; the entries read before are dropped,
// and the next query reads the cloud in full.
TEST(ListFaultsTest, FaultsFailTheQueryAndTheNextStartsClean) {
  FakeCloud cloud;
  cloud.lists["virtualmachines"] =
      Repeat("a", R"("zoneid":"zA","state":"Running")", 1200);
  const std::string prefix = "error listing running virtual machines: ";
  const std::string get = prefix + "GET http://manager/client/api: ";
  const auto on_page = [&](int page, std::function<FakeAnswer(FakeAnswer)> change) {
    return [&cloud, page, change](const FakeRequest& r) {
      std::optional<FakeAnswer> a;
      if (r.page() == page) a = change(cloud.Answer(r));
      return a;
    };
  };
  const auto fed = [](FakeAnswer a) {
    a.piece_bytes = 1000;
    return a;
  };
  struct Row {
    const char* name;
    Fault fault;
    std::string error;
    common::ErrorKind kind = common::ErrorKind::kOther;
  };
  const std::vector<Row> rows = {
      {"an API error inside a 200 answer, read whole",
       on_page(2,
               [](FakeAnswer a) {
                 a.body.insert(a.body.size() - 2,
                               R"(,"errorcode":530,"cserrorcode":9999,"errortext":"db")");
                 return a;
               }),
       prefix + "CloudStack API error 530 (CSExceptionErrorCode: 9999): db"},
      {"an API error inside a 200 answer, fed",
       on_page(1,
               [&](FakeAnswer a) {
                 a.body.insert(a.body.size() - 2, R"(,"errorcode":431,"errortext":"x")");
                 return fed(a);
               }),
       prefix + "CloudStack API error 431 (CSExceptionErrorCode: 0): x"},
      {"an error status",
       on_page(3,
               [](FakeAnswer) {
                 return Answer(530, R"({"listvirtualmachinesresponse":{"errorcode":530,)"
                                    R"("cserrorcode":4250,"errortext":"busy"}})");
               }),
       prefix + "CloudStack API error 530 (CSExceptionErrorCode: 4250): busy"},
      {"an answer that is no JSON",
       on_page(2, [](FakeAnswer) { return Answer(200, "<html>"); }),
       prefix + "invalid JSON answer: invalid character '<' at offset 0"},
      {"an answer cut short",
       on_page(1,
               [&](FakeAnswer a) {
                 a.body.resize(a.body.size() / 2);
                 return fed(a);
               }),
       prefix + "invalid JSON answer: "},
      {"a time limit passed",
       on_page(2, [](FakeAnswer) { return Failure("request time limit exceeded"); }),
       get + "request time limit exceeded"},
      {"no answer", on_page(1, [](FakeAnswer) { return Failure("Connection refused"); }),
       get + "Connection refused"},
      {"out of memory while the first answer arrives",
       on_page(1,
               [&](FakeAnswer a) {
                 a.out_of_memory_at = 20000;
                 return fed(a);
               }),
       get + "out of memory reading the answer"},
      {"out of memory on a later page",
       on_page(3,
               [](FakeAnswer a) {
                 a.out_of_memory_at = 1;
                 return a;
               }),
       get + "out of memory reading the answer"},
      {"a count past the pages of one list",
       on_page(1, [](FakeAnswer a) { return WithCount(a, 1200, 1'000'000'000); }),
       prefix +
           "the answer's count of 1000000000 entries at 500 a page means more than 2000 "
           "pages (the budget of one list)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto [client, fake] = ClientOf(cloud.Manager(row.fault));
    auto vms = Machines(*client);
    ASSERT_FALSE(vms.ok());
    EXPECT_THAT(vms.error().text(), ::testing::StartsWith(row.error));
    EXPECT_EQ(vms.error().kind(), row.kind);
    // The plain listing is asked for only after a refusal of the project
    // listing, which none of these is.
    for (const FakeRequest& r : fake->requests()) EXPECT_EQ(r.Param("projectid"), "-1");
  }
  // One client through every fault, each followed by a list in full.
  size_t fault = 0;
  bool faulty = false;
  auto [client, fake] = ClientOf(cloud.Manager([&](const FakeRequest& r) {
    return faulty ? rows[fault].fault(r) : std::nullopt;
  }));
  for (fault = 0; fault < rows.size(); ++fault) {
    SCOPED_TRACE(rows[fault].name);
    faulty = true;
    EXPECT_FALSE(Machines(*client).ok());
    faulty = false;
    auto vms = Machines(*client);
    ASSERT_TRUE(vms.ok()) << vms.error().text();
    EXPECT_EQ(vms->at("zA").running_vm_total, 1200);
  }
}

// Only a refusal of the project listing's parameter falls back to the plain
// listing, which counts the machines no project owns; a manager that fails
// for a moment fails the query rather than leave machines out.
TEST(ListFaultsTest, RefusedProjectListingFallsBackToThePlainListing) {
  // The plain listing leaves the project machines out: 400 running; the
  // project listing of a newer manager lists all 750. Zone B holds 300
  // machines b-1 to b-300, b-1 once more, one UUID twice, another in upper
  // case and then in lower case in zone A (one machine, counted in zone B,
  // where it was first seen) and one without id: 303 machines. Three ids
  // repeat, one of them with another zone and state.
  FakeCloud cloud;
  cloud.lists["virtualmachines"] = Join(
      {Repeat("a", R"("zoneid":"zA","state":"Running")", 400),
       Repeat("p", R"("zoneid":"zA","state":"Running","projectid":"p1")", 350),
       Repeat("b", R"("zoneid":"zB","state":"Stopped")", 300),
       {R"({"id":"b-1","zoneid":"zB","state":"Stopped"})",
        R"({"id":"11111111-2222-3333-4444-555555555555","zoneid":"zB","state":"Stopped"})",
        R"({"id":"11111111-2222-3333-4444-555555555555","zoneid":"zB","state":"Stopped"})",
        R"({"id":"11111111-2222-3333-4444-55555555555A","zoneid":"zB","state":"Stopped"})",
        R"({"id":"11111111-2222-3333-4444-55555555555a","zoneid":"zA","state":"Running"})",
        R"({"zoneid":"zB","state":"Stopped"})"}});
  const auto projects = [&cloud](FakeAnswer answer) {
    return [&cloud, answer](const FakeRequest& r) {
      std::optional<FakeAnswer> a;
      if (r.params.count("projectid") != 0) a = answer;
      return a;
    };
  };
  const std::string error = "error listing running virtual machines: ";
  struct Row {
    const char* name;
    Fault fault;
    double running_a;                   // -1: the query fails
    std::string refused;                // in the reason the fallback was told; "": none
    std::string error;                  // the query's error starts so
    std::vector<std::string> listings;  // projectid of each listing asked, in order
    bool plain_all = false;             // the plain listing holds project machines too
  };
  const std::vector<Row> rows = {
      {"API error 431",
       projects(Answer(431, R"({"listvirtualmachinesresponse":{"errorcode":431,)"
                            R"("cserrorcode":4350,"errortext":"Invalid parameter"}})")),
       400,
       "CloudStack API error 431",
       "",
       {"-1", ""}},
      {"a gateway's 4xx page",
       projects(Answer(400, "<html>Bad Request</html>")),
       400,
       "invalid character '<' at offset 0",
       "",
       {"-1", ""}},
      {"API error 530 is no refusal",
       projects(Answer(530, R"({"listvirtualmachinesresponse":{"errorcode":530}})")),
       -1,
       "",
       error + "CloudStack API error 530",
       {"-1"}},
      {"API error 503 is no refusal",
       projects(Answer(503, R"({"listvirtualmachinesresponse":{"errorcode":503}})")),
       -1,
       "",
       error + "CloudStack API error 503",
       {"-1"}},
      {"a gateway's 502 page is no refusal",
       projects(Answer(502, "<html>Bad Gateway")),
       -1,
       "",
       error + "invalid JSON answer: invalid character",
       {"-1"}},
      {"no answer is no refusal",
       projects(Failure("Connection reset by peer")),
       -1,
       "",
       error + "GET http://manager/client/api: Connection reset by peer",
       {"-1"}},
      {"refused keys are no refusal of the listing",
       projects(Answer(401, R"({"listvirtualmachinesresponse":{"errorcode":401}})")),
       -1,
       "",
       error + "CloudStack API error 401",
       {"-1"}},
      {"both listings hold the project machines", {}, 750, "", "", {"-1", ""}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeCloud manager = cloud;
    manager.old_projects = row.plain_all;
    Fault fault = row.fault;
    if (row.plain_all) {
      // An older manager whose plain listing holds every machine.
      fault = [&cloud](const FakeRequest& r) {
        std::optional<FakeAnswer> a;
        if (r.params.count("projectid") == 0) {
          FakeRequest all = r;
          all.params["projectid"] = "-1";
          a = cloud.Answer(all);
        }
        return a;
      };
    }
    auto [client, fake] = ClientOf(manager.Manager(fault));
    std::vector<InventoryWarning> warnings;
    auto vms = Machines(*client, {}, &warnings);
    std::vector<std::string> told;
    for (const RefusedListing& w : Of<RefusedListing>(warnings)) {
      told.push_back(w.listing + ": " + w.reason.text());
    }
    if (row.running_a < 0) {
      ASSERT_FALSE(vms.ok());
      EXPECT_THAT(vms.error().text(), ::testing::StartsWith(row.error));
      EXPECT_TRUE(RepeatsTold(warnings).empty());
    } else {
      ASSERT_TRUE(vms.ok()) << vms.error().text();
      EXPECT_EQ(vms->at("zA").running_vm_total, row.running_a);
      EXPECT_EQ(vms->at("zB").stopped_vm_total, 303);
      EXPECT_EQ(RepeatsTold(warnings),
                std::vector<std::string>{"listVirtualMachines 3 1"});
    }
    if (row.refused.empty()) {
      EXPECT_TRUE(told.empty());
    } else {
      ASSERT_EQ(told.size(), 1u);
      EXPECT_THAT(told[0], ::testing::StartsWith("listVirtualMachines projectid=-1: "));
      EXPECT_THAT(told[0], ::testing::HasSubstr(row.refused));
    }
    std::vector<std::string> listings;
    for (const FakeRequest& r : fake->requests()) {
      const std::string id = r.Param("projectid");
      if (listings.empty() || listings.back() != id) listings.push_back(id);
    }
    EXPECT_EQ(listings, row.listings);
  }
}

// Once the scrape is abandoned, a list asks for no new page and drops the
// pages in flight; where it was is told along the way. The next list of the
// same client starts afresh.
TEST(ListFaultsTest, AbandonedListsStopAtOnce) {
  FakeCloud cloud;
  cloud.lists["virtualmachines"] =
      Repeat("a", R"("zoneid":"zA","state":"Running")", 5000);
  for (const int held_page : {1, 2, 5}) {
    SCOPED_TRACE(held_page);
    bool hold = true;
    auto [client, fake] = ClientOf(cloud.Manager([&](const FakeRequest& r) {
      std::optional<FakeAnswer> a;
      if (hold && r.page() == held_page) {
        a = cloud.Answer(r);
        a->held = true;
      }
      return a;
    }));
    std::stop_source gone;
    std::vector<int> pages_told;
    QueryControl control;
    control.stop = gone.get_token();
    control.progress = [&](std::string_view command, int page) {
      EXPECT_EQ(command, "listVirtualMachines");
      pages_told.push_back(page);
    };
    Client& lister = *client;
    auto listed =
        std::async(std::launch::async, [&] { return Machines(lister, control); });
    const bool held = fake->AwaitHeld(1);
    const size_t asked = fake->requests().size();
    gone.request_stop();  // also when nothing was held, so that the list ends
    ASSERT_TRUE(held);
    ASSERT_EQ(listed.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    auto result = listed.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(
        result.error().text(),
        "error listing running virtual machines: the scrape was abandoned after its "
        "time limit: its requests were dropped");
    EXPECT_EQ(result.error().kind(), common::ErrorKind::kCancelled);
    EXPECT_EQ(fake->requests().size(), asked);
    ASSERT_FALSE(pages_told.empty());
    EXPECT_EQ(pages_told.front(), 1);
    EXPECT_EQ(pages_told.back(), held_page);
    EXPECT_TRUE(std::is_sorted(pages_told.begin(), pages_told.end()));
    hold = false;
    auto again = Machines(*client);
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(again->at("zA").running_vm_total, 5000);
  }
}

}  // namespace
}  // namespace tovo_mg::tovo
