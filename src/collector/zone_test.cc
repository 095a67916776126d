#include "collector/zone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <thread>
#include <tuple>

#include "metrics/registry.h"
#include "testing/memory_log.h"
#include "tovo/testing/fake_client.h"
#include "tovo/tovo.h"

namespace tovo_mg::collector {
namespace {

using common::Error;
using common::Status;
using tovo::testing::FakeClient;
using ZoneMap = FakeClient::ZoneMap;
using CapMap = FakeClient::CapMap;
using PoolMap = FakeClient::PoolMap;

// The log of tests that do not read it.
const logger::Logger& Unread() {
  static common::testing::MemoryLog* const kLog = new common::testing::MemoryLog();
  return kLog->log();
}

tovo::ZoneCapacity Caps(double base) {
  tovo::ZoneCapacity c;
  c.cpu = {base + 1, base + 2, base + 3};
  c.cpu_core = {base + 4, base + 5, base + 6};
  c.memory = {base + 7, base + 8, base + 9};
  c.primary_storage = {base + 10, base + 11, base + 12};
  c.secondary_storage = {base + 13, base + 14, base + 15};
  c.public_address_pool = {base + 16, base + 17, base + 18};
  return c;
}

struct Seen {
  std::string name;
  std::string labels;  // "MG=..,POOL=..,ZONE=.."
  double value;
};

std::vector<Seen> CollectAll(ZoneCollector& c, metrics::CollectContext& ctx) {
  std::vector<Seen> out;
  c.Collect(
      [&](metrics::Sample s) {
        std::string labels;
        for (const auto& l : s.metric.labels) {
          labels += (labels.empty() ? "" : ",") + l.name + "=" + l.value;
        }
        out.push_back({s.desc->fq_name(), labels, s.metric.value});
      },
      ctx);
  return out;
}

// Every family, in the order Describe gives them, with the value of its
// sample in zone-a of the joined inventory below (machines {5, 0} and
// Caps(0); zone-b has Caps(100) and shows the capacities plus 100).
struct Golden {
  std::string name;
  bool pool;  // labelled ZONE and POOL; otherwise ZONE alone
  double value;
};
const std::vector<Golden> kGolden = {
    {"tovo_mg_zone_resource_running_vm_total", false, 5},
    {"tovo_mg_zone_resource_stopped_vm_total", false, 0},
    {"tovo_mg_zone_capacity_cpu_used", false, 1},
    {"tovo_mg_zone_capacity_cpu_total", false, 2},
    {"tovo_mg_zone_capacity_cpu_percent_used", false, 3},
    {"tovo_mg_zone_capacity_cpu_core_used", false, 4},
    {"tovo_mg_zone_capacity_cpu_core_total", false, 5},
    {"tovo_mg_zone_capacity_cpu_core_percent_used", false, 6},
    {"tovo_mg_zone_capacity_memory_used", false, 7},
    {"tovo_mg_zone_capacity_memory_total", false, 8},
    {"tovo_mg_zone_capacity_memory_percent_used", false, 9},
    {"tovo_mg_zone_capacity_primary_storage_used", true, 10},
    {"tovo_mg_zone_capacity_primary_storage_total", true, 11},
    {"tovo_mg_zone_capacity_primary_storage_percent_used", true, 12},
    {"tovo_mg_zone_capacity_secondary_storage_used", false, 13},
    {"tovo_mg_zone_capacity_secondary_storage_total", false, 14},
    {"tovo_mg_zone_capacity_secondary_storage_percent_used", false, 15},
    {"tovo_mg_zone_capacity_public_address_pool_used", false, 16},
    {"tovo_mg_zone_capacity_public_address_pool_total", false, 17},
    {"tovo_mg_zone_capacity_public_address_pool_percent_used", false, 18},
};

TEST(ZoneCollectorTest, DescribesTheGoldenFamilies) {
  auto c = NewZoneCollector("mg", std::make_shared<FakeClient>(), Unread());
  std::vector<const metrics::Desc*> descs;
  c->Describe([&](const metrics::Desc* d) { descs.push_back(d); });
  ASSERT_EQ(descs.size(), kGolden.size());
  for (size_t i = 0; i < descs.size(); ++i) {
    SCOPED_TRACE(kGolden[i].name);
    EXPECT_EQ(descs[i]->fq_name(), kGolden[i].name);
    std::string help = kGolden[i].name;
    std::replace(help.begin(), help.end(), '_', ' ');
    EXPECT_EQ(descs[i]->help(), help);
    const std::vector<std::string> labels = kGolden[i].pool
                                                ? std::vector<std::string>{"ZONE", "POOL"}
                                                : std::vector<std::string>{"ZONE"};
    EXPECT_EQ(descs[i]->variable_labels(), labels);
    EXPECT_EQ(descs[i]->const_labels(), (std::vector<metrics::LabelPair>{{"MG", "mg"}}));
  }
}

// zone-a has every record and a pool; zone-b capacities alone; zone-c a pool
// alone, which without capacities shows nothing; the machines of a zone the
// manager did not list are ignored.
TEST(ZoneCollectorTest, JoinsTablesPerZoneInGoldenOrder) {
  auto cli = std::make_shared<FakeClient>();
  cli->zones = {{"id-a", "zone-a"}, {"id-b", "zone-b"}, {"id-c", "zone-c"}};
  cli->vms = {{"id-a", {5, 0}}, {"id-orphan", {9, 9}}};
  cli->capacity = {{"id-a", Caps(0)}, {"id-b", Caps(100)}};
  cli->pools = {{"id-a", "rbd-pool"}, {"id-c", "unknown"}};
  auto c = NewZoneCollector("Zürich-mg", cli, Unread());
  metrics::CollectContext ctx;
  const std::vector<Seen> got = CollectAll(*c, ctx);

  // A zone's ZONE families in golden order, then its pool families.
  std::vector<Seen> want;
  for (const bool pool : {false, true}) {
    for (const Golden& g : kGolden) {
      if (g.pool != pool) continue;
      want.push_back(
          {g.name,
           pool ? "MG=Zürich-mg,POOL=rbd-pool,ZONE=zone-a" : "MG=Zürich-mg,ZONE=zone-a",
           g.value});
    }
  }
  for (const Golden& g : kGolden) {
    if (g.pool || g.name.find("_resource_") != std::string::npos) continue;
    want.push_back({g.name, "MG=Zürich-mg,ZONE=zone-b", g.value + 100});
  }
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].labels, want[i].labels);
    EXPECT_EQ(got[i].value, want[i].value);
  }
  EXPECT_FALSE(ctx.failure);
}

TEST(ZoneCollectorTest, FailedQueryStopsTheSequenceAndLogsOnce) {
  struct Case {
    std::string fail;
    std::vector<std::string> calls;
    std::string line_end;
  };
  const std::vector<Case> cases = {
      {"zones",
       {"zones"},
       "[ERR] (Failed to get all zones) error=\"error listing zones: boom\""},
      {"vms",
       {"zones", "vms"},
       "[ERR] () error=\"error listing running virtual machines: boom\""},
      {"capacity",
       {"zones", "vms", "capacity"},
       "[ERR] () error=\"error listing capacity: boom\""},
      {"pools",
       {"zones", "vms", "capacity", "pools"},
       "[ERR] () error=\"error listing storage pools: boom\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail);
    auto cli = std::make_shared<FakeClient>();
    cli->zones = {{"id-a", "zone-a"}};
    cli->fail = c.fail;
    common::testing::MemoryLog log;
    auto collector = NewZoneCollector("mg", cli, log.log());
    metrics::CollectContext ctx;
    EXPECT_TRUE(CollectAll(*collector, ctx).empty());
    EXPECT_EQ(cli->calls, c.calls);
    ASSERT_TRUE(ctx.failure);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(24), c.line_end);
  }
}

// Memory that cannot be had anywhere in a collection fails that scrape
// naming the query it was at, with the query's one error line; the next
// scrape is served in full.
TEST(ZoneCollectorTest, OutOfMemoryFailsTheScrapeAndTheNextGoesOn) {
  struct Case {
    std::string query;
    std::string command;
    std::string line_end;
  };
  const std::vector<Case> cases = {
      {"zones", "listZones", "[ERR] (Failed to get all zones) error=\"out of memory\""},
      {"vms", "listVirtualMachines", "[ERR] () error=\"out of memory\""},
      {"capacity", "listCapacity", "[ERR] () error=\"out of memory\""},
      {"pools", "listStoragePools", "[ERR] () error=\"out of memory\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto cli = std::make_shared<FakeClient>();
    cli->zones = {{"id-a", "zone-a"}};
    cli->capacity = {{"id-a", Caps(0)}};
    cli->out_of_memory = c.query;
    common::testing::MemoryLog log;
    auto collector = NewZoneCollector("mg", cli, log.log());
    metrics::CollectContext ctx;
    EXPECT_TRUE(CollectAll(*collector, ctx).empty());
    ASSERT_TRUE(ctx.failure);
    EXPECT_EQ(ctx.failure->text(),
              "tovo manager query " + c.command + " failed: out of memory");
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(24), c.line_end);
    cli->out_of_memory.clear();
    metrics::CollectContext next;
    EXPECT_EQ(CollectAll(*collector, next).size(), 15u);
    EXPECT_FALSE(next.failure);
  }
}

TEST(ZoneCollectorTest, ConcurrentScrapesQueryOneAfterAnother) {
  auto cli = std::make_shared<FakeClient>();
  cli->zones = {{"id-a", "zone-a"}};
  cli->delay_ms = 5;
  auto c = NewZoneCollector("mg", cli, Unread());
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      metrics::CollectContext ctx;
      CollectAll(*c, ctx);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(cli->calls.size(), 16u);
  EXPECT_FALSE(cli->overlapped);
  for (size_t i = 0; i < 16; i += 4) {
    EXPECT_EQ(cli->calls[i], "zones");
    EXPECT_EQ(cli->calls[i + 3], "pools");
  }
}

TEST(ZoneCollectorTest, AbandonedScrapeSendsNoQuery) {
  auto cli = std::make_shared<FakeClient>();
  auto c = NewZoneCollector("mg", cli, Unread());
  metrics::CollectContext ctx;
  std::stop_source stop;
  stop.request_stop();
  ctx.stop = stop.get_token();
  EXPECT_TRUE(CollectAll(*c, ctx).empty());
  EXPECT_TRUE(cli->calls.empty());
}

// The time limit passes while a query waits for a page, or while the
// collection still waits for the collector's lock: the one warning says
// where it was, no error is logged for the dropped query, and nothing more
// is asked of the manager.
TEST(ZoneCollectorTest, AbandonedScrapeWarnsOnceWithWhereItWas) {
  struct Case {
    std::string abandon_in;
    std::vector<std::string> calls;
    std::string where;  // the warning's fields after the elapsed time
  };
  const std::vector<Case> cases = {
      {"zones", {"zones"}, " page=3 query=listZones"},
      {"vms", {"zones", "vms"}, " page=3 query=listVirtualMachines"},
  };
  const std::string warning = "[WRN] (Scrape abandoned at its time limit) elapsed=0.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.abandon_in);
    auto cli = std::make_shared<FakeClient>();
    cli->zones = {{"id-a", "zone-a"}};
    cli->abandon_in = c.abandon_in;
    common::testing::MemoryLog log;
    auto collector = NewZoneCollector("mg", cli, log.log());
    metrics::CollectContext ctx;
    ctx.stop = cli->abandon.get_token();
    EXPECT_TRUE(CollectAll(*collector, ctx).empty());
    EXPECT_EQ(cli->calls, c.calls);
    EXPECT_TRUE(log.Lines().empty());
    collector->ReportAbandoned(ctx, std::chrono::milliseconds(10));
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(24), warning + "010s" + c.where);
  }

  // A scrape abandoned while another holds the lock gives up waiting: the
  // first scrape's queries wait until the abandoned one has left.
  auto cli = std::make_shared<FakeClient>();
  cli->zones = {{"id-a", "zone-a"}};
  std::promise<void> let_go;
  cli->gate = let_go.get_future().share();
  common::testing::MemoryLog log;
  auto collector = NewZoneCollector("mg", cli, log.log());
  std::thread first([&] {
    metrics::CollectContext ctx;
    CollectAll(*collector, ctx);
  });
  while (cli->calls_made() == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  metrics::CollectContext late;
  std::stop_source gone;
  late.stop = gone.get_token();
  std::thread second([&] { CollectAll(*collector, late); });
  // Mostly it waits for the lock by then, and the stop wakes it; stopped
  // before it waits, it must give up all the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  gone.request_stop();
  second.join();  // while the first scrape holds the lock in its first query
  EXPECT_EQ(cli->calls_made(), 1u);
  collector->ReportAbandoned(late, std::chrono::milliseconds(100));
  let_go.set_value();
  first.join();
  EXPECT_EQ(cli->calls_made(), 4u);  // the abandoned scrape asked nothing
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string want =
      "[WRN] (Scrape abandoned at its time limit before it got the collector's lock) "
      "elapsed=0.";
  EXPECT_EQ(lines[0].substr(24, want.size()), want);
}

// Percentages that cannot be read: one warning a scrape with the first ten
// of them whole and the count of the rest, and the samples as the records
// hold them.
TEST(ZoneCollectorTest, UnreadablePercentsWarnOncePerScrape) {
  const std::string message =
      "[WRN] (A capacity's percent used cannot be read; its record keeps what it held) ";
  std::vector<std::tuple<std::string, int64_t, std::string>> many;
  std::string nine;
  for (int i = 0; i < 12; ++i) {
    many.emplace_back("id-" + std::to_string(i), 1, "bad" + std::to_string(i));
    if (i >= 1 && i < 10) {
      nine += (i > 1 ? "; id-" : "id-") + std::to_string(i) + " type 1: bad" +
              std::to_string(i);
    }
  }
  struct Row {
    std::vector<std::tuple<std::string, int64_t, std::string>> unreadable;
    std::string fields;  // empty: no line
  };
  const Row rows[] = {
      {{{"id-a", 3, "n/a"}}, "entries=1 percentused=n/a type=3 zone=id-a"},
      {{{"id-a", 3, "n/a"}, {"id-a", 1, "12,5,0"}},
       "entries=2 others=\"id-a type 1: 12,5,0\" percentused=n/a type=3 zone=id-a"},
      {many,
       "entries=12 leftOut=2 others=\"" + nine + "\" percentused=bad0 type=1 zone=id-0"},
      {{}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fields);
    auto cli = std::make_shared<FakeClient>();
    cli->zones = {{"id-a", "zone-a"}};
    cli->capacity = {{"id-a", Caps(0)}};
    cli->unreadable = row.unreadable;
    common::testing::MemoryLog log;
    auto collector = NewZoneCollector("mg", cli, log.log());
    for (int scrape = 0; scrape < 2; ++scrape) {
      log.Clear();
      metrics::CollectContext ctx;
      EXPECT_EQ(CollectAll(*collector, ctx).size(), 15u);
      const auto lines = log.Lines();
      if (row.fields.empty()) {
        EXPECT_TRUE(lines.empty());
        continue;
      }
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].substr(24), message + row.fields);
    }
  }
}

// Once the gathering failed (the registry dropped the exposition as too
// large), the collector hands over no further zone.
TEST(ZoneCollectorTest, StopsHandingOverOnceTheGatheringFailed) {
  auto cli = std::make_shared<FakeClient>();
  cli->zones = {{"id-1", "one"}, {"id-2", "two"}, {"id-3", "three"}};
  for (const auto& z : cli->zones) {
    cli->vms[z.id] = {1, 2};
    cli->capacity[z.id] = Caps(0);
    cli->pools[z.id] = "p";
  }
  auto collector = NewZoneCollector("mg", cli, Unread());
  metrics::CollectContext ctx;
  size_t handed = 0;
  collector->Collect(
      [&](metrics::Sample) {
        if (++handed == 1) ctx.failure = Error("too large");
      },
      ctx);
  EXPECT_EQ(handed, 20u);  // the first zone's, then no more
}

// A refused project listing is one warning a scrape that names it and the
// manager's reason; only a failing plain listing adds its error.
TEST(ZoneCollectorTest, RefusedListingWarnsOnceBeforeAnyError) {
  const std::string warning =
      "[WRN] (The manager refused a listing; machines are counted from the plain "
      "listing, which leaves out those of projects) error=\"CloudStack API error 431 "
      "(CSExceptionErrorCode: 4350): Invalid parameter projectid\" "
      "listing=\"listVirtualMachines projectid=-1\"";
  struct Row {
    const char* fail;
    size_t samples;
    std::vector<std::string> levels_after;  // level tokens after the warning
  };
  for (const Row& row : {Row{"", 15, {}}, Row{"vms", 0, {"[ERR]"}}}) {
    SCOPED_TRACE(row.fail);
    auto cli = std::make_shared<FakeClient>();
    cli->zones = {{"id-a", "zone-a"}};
    cli->capacity = {{"id-a", Caps(0)}};
    cli->refuse_projects = true;
    cli->fail = row.fail;
    common::testing::MemoryLog log;
    auto collector = NewZoneCollector("mg", cli, log.log());
    metrics::CollectContext ctx;
    EXPECT_EQ(CollectAll(*collector, ctx).size(), row.samples);
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1 + row.levels_after.size());
    EXPECT_EQ(lines[0].substr(24), warning);
    for (size_t i = 0; i < row.levels_after.size(); ++i) {
      EXPECT_EQ(lines[1 + i].substr(24, 5), row.levels_after[i]);
    }
  }
}

// Lists that end inconsistent, and machines listed more than once: one
// warning a scrape, with the first one's figures; the samples are served as
// read.
TEST(ZoneCollectorTest, ListWarningsComeOncePerScrape) {
  struct Row {
    const char* name;
    std::function<void(FakeClient&)> set;
    std::string line_end;
  };
  const std::vector<Row> rows = {
      {"inconsistent", [](FakeClient& c) { c.inconsistent_lists = 2; },
       "[WRN] (A paged list ended inconsistent; its entries stay counted as read) "
       "command=listVirtualMachines count=5000 entries=1200 pages=3 smallestCount=1200"},
      {"repeated",
       [](FakeClient& c) {
         c.repeated = 3;
         c.disagreeing = 1;
       },
       "[WRN] (A list held machines more than once; each counts once, at its first "
       "sighting) command=listVirtualMachines disagreeing=1 repeated=3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto cli = std::make_shared<FakeClient>();
    cli->zones = {{"id-a", "zone-a"}};
    cli->capacity = {{"id-a", Caps(0)}};
    row.set(*cli);
    common::testing::MemoryLog log;
    auto collector = NewZoneCollector("mg", cli, log.log());
    metrics::CollectContext ctx;
    EXPECT_EQ(CollectAll(*collector, ctx).size(), 15u);
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(24), row.line_end);
  }
}

TEST(ZoneCollectorTest, SameNamedZonesKeepTheFirstThroughTheRegistry) {
  auto cli = std::make_shared<FakeClient>();
  cli->zones = {{"id-1", "twin"}, {"id-2", "twin"}};
  cli->vms = {{"id-1", {1, 2}}, {"id-2", {3, 4}}};
  cli->capacity = {{"id-1", Caps(0)}, {"id-2", Caps(100)}};
  cli->pools = {{"id-1", "p1"}, {"id-2", "p2"}};
  metrics::Registry registry;
  ASSERT_TRUE(registry.Register(NewZoneCollector("mg", cli, Unread())).ok());
  metrics::CollectContext ctx;
  auto g = registry.Gather(ctx);
  ASSERT_EQ(g.families.size(), 20u);
  for (const auto& f : g.families) {
    SCOPED_TRACE(f.name);
    // Primary storage series differ by pool and both stay.
    const bool pool = f.name.find("primary_storage") != std::string::npos;
    ASSERT_EQ(f.metrics.size(), pool ? 2u : 1u);
  }
  EXPECT_EQ(g.families[18].name, "tovo_mg_zone_resource_running_vm_total");
  EXPECT_EQ(g.families[18].metrics[0].value, 1);
  ASSERT_FALSE(g.error.ok());
  EXPECT_TRUE(
      g.error.error().text().starts_with("17 error(s) occurred:\n* collected metric"));
}

TEST(ZoneCollectorTest, InvalidManagerNameIsRefusedAtRegistration) {
  metrics::Registry registry;
  const common::Status st = registry.Register(
      NewZoneCollector("bad\xff", std::make_shared<FakeClient>(), Unread()));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(
      st.error().text().find("is invalid: label value \"bad\\xff\" is not valid UTF-8"),
      std::string::npos);
}

}  // namespace
}  // namespace tovo_mg::collector
