/*
 * Checks the connection limits without sockets or timers, mostly through tables of named cases
 * that run against fresh counters. The outsider and byte budget tests step up to a limit, one past
 * it, and back after something is returned. The connection table is driven by scripted steps on
 * fake connections that record their eviction, so the order of evictions can be compared. The
 * descriptor tests check the cap's arithmetic and compare the count from /proc with one made by
 * probing.
 */
#include "httpserver/connection_limits.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "httpserver/worker_pool.h"

namespace tovo_mg::httpserver {
namespace {

// Takes `n` tickets from `host` into `held`; false when one is refused.
bool TakeMany(OutsiderCount& count, const std::string& host, int n,
              std::vector<std::shared_ptr<void>>* held) {
  for (int i = 0; i < n; ++i) {
    auto ticket = count.Take(host);
    if (!ticket) return false;
    // The vector keeps the ticket alive; without it the place would be given back at the end of
    // each turn and no limit would be reached.
    held->push_back(std::move(ticket));
  }
  return true;
}

TEST(OutsiderCountTest, BoundsPerAddressAndInAll) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, int>> held;  // tickets taken before
    std::string host;
    bool granted;
  };
  // Every address but one at its limit, and the last one a place short.
  std::vector<std::pair<std::string, int>> all_but_one;
  // With 256 places in all and 8 per address this is 32 hosts. The loop fills 31 of them (248
  // places) and the last takes 7, which makes 255: one more fits. With the last one filled too,
  // all 256 are taken.
  const int full_hosts = kOutsiderConnections / kOutsiderConnectionsPerAddress;
  for (int i = 0; i < full_hosts - 1; ++i) {
    all_but_one.emplace_back("10.0.0." + std::to_string(i),
                             kOutsiderConnectionsPerAddress);
  }
  all_but_one.emplace_back("10.0.1.0", kOutsiderConnectionsPerAddress - 1);
  auto all = all_but_one;
  all.back().second = kOutsiderConnectionsPerAddress;
  const std::vector<Case> cases = {
      {"the first from an address", {}, "a", true},
      {"an address a place short of its limit",
       {{"a", kOutsiderConnectionsPerAddress - 1}},
       "a",
       true},
      {"an address at its limit", {{"a", kOutsiderConnectionsPerAddress}}, "a", false},
      {"another address beside a full one",
       {{"a", kOutsiderConnectionsPerAddress}},
       "b",
       true},
      {"a new address a place short of the limit in all", all_but_one, "new", true},
      {"a new address at the limit in all", all, "new", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the tickets so that it is destroyed after them: each ticket calls back into
    // the count when it goes.
    OutsiderCount count;
    std::vector<std::shared_ptr<void>> held;
    for (const auto& [host, n] : c.held) ASSERT_TRUE(TakeMany(count, host, n, &held));
    EXPECT_EQ(count.Take(c.host) != nullptr, c.granted);
  }
}

TEST(OutsiderCountTest, ATicketGivesItsPlaceBack) {
  OutsiderCount count;
  std::vector<std::shared_ptr<void>> a;
  ASSERT_TRUE(TakeMany(count, "a", kOutsiderConnectionsPerAddress, &a));
  EXPECT_EQ(count.Take("a"), nullptr);
  // Destroying one ticket takes the address from 8 to 7, so the next Take succeeds. That new
  // ticket is a temporary and gives its place back at the end of its statement.
  a.pop_back();
  EXPECT_NE(count.Take("a"), nullptr);
  // Every ticket given back, the address has its whole share again: neither
  // the refusal nor the tickets given back left a count behind.
  a.clear();
  // Taking all 8 again works only if the count for the address went back to exactly zero.
  ASSERT_TRUE(TakeMany(count, "a", kOutsiderConnectionsPerAddress, &a));

  // The same in all: a place given back by one address is free for any.
  OutsiderCount total;
  std::vector<std::shared_ptr<void>> held;
  for (int i = 0; i < kOutsiderConnections / kOutsiderConnectionsPerAddress; ++i) {
    ASSERT_TRUE(
        TakeMany(total, "h" + std::to_string(i), kOutsiderConnectionsPerAddress, &held));
  }
  EXPECT_EQ(total.Take("other"), nullptr);
  // Frees a place of h0, which brings the total from 256 to 255. The address asking next has none
  // of its own, so only the total could have refused it.
  held.erase(held.begin());
  EXPECT_NE(total.Take("other"), nullptr);
}

// One budget, two connections' shares: each step moves a share and says
// whether the budget let it.
TEST(UnfinishedBytesTest, SharesMoveWithinTheBudget) {
  struct Step {
    std::string name;
    int who;  // 0 or 1
    size_t want;
    bool ok;
    size_t held_after;
  };
  // The steps build on each other, as the budget's total is the sum of both shares. After 60 and
  // 40 it stands at 100, so one more byte is refused. Shrinking the first share to 10 leaves 50,
  // and the second may then grow by 50 to 90. That fills the budget again, so 11 for the first is
  // refused. Once the second gives back its 90, the first can take all 100.
  const std::vector<Step> steps = {
      {"a share grows", 0, 60, true, 60},
      {"another grows to the budget exactly", 1, 40, true, 40},
      {"a byte past the budget is refused, the share kept", 1, 41, false, 40},
      {"a refused share that would pass it from nothing", 0, 101, false, 60},
      {"shrinking at the budget never fails", 0, 10, true, 10},
      {"what was given back is free for the other", 1, 90, true, 90},
      {"and no more", 0, 11, false, 10},
      {"a share given back whole", 1, 0, true, 0},
      {"the whole budget for one", 0, 100, true, 100},
  };
  UnfinishedBytes budget(100);
  size_t held[2] = {0, 0};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(budget.Hold(&held[s.who], s.want), s.ok);
    // Checked after refusals too, since a refused Hold must leave the caller's share as it was.
    EXPECT_EQ(held[s.who], s.held_after);
  }
}

// A connection stand-in: eviction is recorded, and it leaves the table as
// a closing connection does. Owned by the test case; not thread-safe.
class FakeConnection : public Evictable {
 public:
  FakeConnection(std::string name, ConnectionTable* table,
                 std::vector<std::string>* evicted)
      : name_(std::move(name)), table_(table), evicted_(evicted) {}
  void Evict() override {
    evicted_->push_back(name_);
    // The table has already closed this place, so the call changes nothing there. It does take the
    // table's lock, so an Evict called with that lock held would deadlock here.
    table_->Leave(&place);
  }
  ConnectionTable::Place place;

 private:
  std::string name_;
  ConnectionTable* table_;
  std::vector<std::string>* evicted_;
};

TEST(ConnectionTableTest, MakesRoomWithTheLongestIdle) {
  enum Op { kJoin, kBusy, kIdle, kLeave, kEvictOldest };
  struct Step {
    Op op;
    std::string who;  // empty for kEvictOldest
    bool ok = true;   // what Join, Busy and EvictOldest return
  };
  struct Case {
    std::string name;
    size_t cap;
    std::vector<Step> steps;
    std::vector<std::string> evicted;  // in order
  };
  // In the second case the idle order is a, b, c. Marking a busy takes it out, and marking it idle
  // puts it at the back, giving b, c, a, so d takes the place of b. In the idle-marked-idle case a
  // was never busy, so it stays at the front and is the one to go.
  const std::vector<Case> cases = {
      {"a full table closes the one that has waited longest",
       2,
       {{kJoin, "a"}, {kJoin, "b"}, {kJoin, "c"}, {kJoin, "d"}},
       {"a", "b"}},
      {"waiting counts from the end of the last request",
       3,
       {{kJoin, "a"},
        {kJoin, "b"},
        {kJoin, "c"},
        {kBusy, "a"},
        {kIdle, "a"},
        {kJoin, "d"}},
       {"b"}},
      {"a connection with a request in progress is passed over",
       2,
       {{kJoin, "a"}, {kBusy, "a"}, {kJoin, "b"}, {kJoin, "c"}},
       {"b"}},
      {"when every place holds a request the newcomer is refused",
       2,
       {{kJoin, "a"},
        {kBusy, "a"},
        {kJoin, "b"},
        {kBusy, "b"},
        {kJoin, "c", false},
        {kEvictOldest, "", false}},
       {}},
      {"a request marked twice is one request",
       2,
       {{kJoin, "a"}, {kBusy, "a"}, {kBusy, "a"}, {kJoin, "b"}, {kJoin, "c"}},
       {"b"}},
      {"an idle connection marked idle keeps its turn",
       2,
       {{kJoin, "a"}, {kJoin, "b"}, {kIdle, "a"}, {kJoin, "c"}},
       {"a"}},
      {"a closed connection's request that came meanwhile is not taken",
       1,
       {{kJoin, "a"}, {kJoin, "b"}, {kBusy, "a", false}},
       {"a"}},
      {"leaving frees a place, idle or busy",
       1,
       {{kJoin, "a"},
        {kLeave, "a"},
        {kJoin, "b"},
        {kBusy, "b"},
        {kLeave, "b"},
        {kJoin, "c"}},
       {}},
      {"below the cap, the longest idle goes when asked",
       10,
       {{kJoin, "a"},
        {kJoin, "b"},
        {kBusy, "a"},
        {kEvictOldest, ""},
        {kEvictOldest, "", false}},
       {"b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionTable table;
    table.SetCap(c.cap);
    std::vector<std::string> evicted;
    // The table holds only weak references, so this map is what keeps the connections alive. An
    // evicted one stays here as well, which lets a later step call Busy on its closed place.
    std::map<std::string, std::shared_ptr<FakeConnection>> conns;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i) + " " + s.who);
      // A step that names no one leaves a null entry under the empty name, which is why the
      // cleanup below tests each pointer.
      auto& conn = conns[s.who];
      if (!conn && !s.who.empty()) {
        conn = std::make_shared<FakeConnection>(s.who, &table, &evicted);
      }
      switch (s.op) {
        case kJoin:
          EXPECT_EQ(table.Join(conn, &conn->place), s.ok);
          break;
        case kBusy:
          EXPECT_EQ(table.Busy(&conn->place), s.ok);
          break;
        case kIdle:
          table.Idle(&conn->place);
          break;
        case kLeave:
          table.Leave(&conn->place);
          break;
        case kEvictOldest:
          EXPECT_EQ(table.EvictOldest(), s.ok);
          break;
      }
    }
    // Compared before the cleanup, and in order, so both a wrong victim and a wrong sequence fail
    // the case.
    EXPECT_EQ(evicted, c.evicted);
    for (auto& [name, conn] : conns) {
      // Takes out the entries still in the table, as each holds a raw pointer to a place inside
      // its connection. For places already closed this does nothing.
      if (conn) table.Leave(&conn->place);
    }
  }
}

TEST(ConnectionCapTest, TheLimitLessTheReserve) {
  // What the server keeps back for itself with `io` I/O threads.
  const auto own = [](size_t io) {
    // Repeats the formula of ConnectionCap from the same constants, so the cases hold when a
    // constant changes but not when a new term is added to the reserve.
    return kPageDescriptorsPerThread * (WorkerPool::kSharedMaxThreads + io) +
           kSpareDescriptors;
  };
  struct Case {
    std::string name;
    std::optional<size_t> file_limit;
    size_t open_at_start;
    size_t reserved;
    unsigned io_threads;
    size_t cap;
  };
  // The cases around the limit all reserve 10 + 28 + own(2). A limit 2 above that gives 2 and one
  // 1 above gives 1. A limit equal to it would give 0 and is raised to 1, as is the limit of 16,
  // which is below the reserve.
  const std::vector<Case> cases = {
      {"the open ones and the caller's reserve are kept back", 1024, 10, 28, 2,
       1024 - 10 - 28 - own(2)},
      {"nothing reserved by the caller", 1024, 10, 0, 2, 1024 - 10 - own(2)},
      {"each I/O thread keeps one more", 1024, 10, 28, 8, 1024 - 10 - 28 - own(8)},
      {"a reserve a descriptor short of the limit", 10 + 28 + own(2) + 1, 10, 28, 2, 1},
      {"a reserve two short of the limit", 10 + 28 + own(2) + 2, 10, 28, 2, 2},
      {"a reserve of the whole limit still leaves one", 10 + 28 + own(2), 10, 28, 2, 1},
      {"a reserve past the limit still leaves one", 16, 10, 28, 2, 1},
      {"no limit, no cap", std::nullopt, 10, 28, 2, std::numeric_limits<size_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConnectionCap(c.file_limit, c.open_at_start, c.reserved, c.io_threads),
              c.cap);
  }
}

// The descriptors the process has open, counted one by one.
size_t CountOpen() {
  rlimit files{};
  EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  size_t n = 0;
  // An unlimited process has no last descriptor to stop at, so only the first 65536 are probed.
  const int last = files.rlim_cur == RLIM_INFINITY ? 65536 : int(files.rlim_cur);
  // F_GETFD fails with -1 on a number that is not open, so each open descriptor adds one. Probing
  // opens nothing itself and so does not disturb the count.
  for (int fd = 0; fd < last; ++fd) n += fcntl(fd, F_GETFD) != -1;
  return n;
}

TEST(ConnectionCapTest, OpenDescriptorsCountsThoseOfTheProcess) {
  const size_t before = OpenDescriptors();
  // The two agree only because OpenDescriptors leaves out the descriptor it opens to list the
  // directory.
  EXPECT_EQ(before, CountOpen());
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The file is still open here, so exactly one more is expected; after the close the count must
  // fall back to where it began.
  EXPECT_EQ(OpenDescriptors(), before + 1);
  close(fd);
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace tovo_mg::httpserver
