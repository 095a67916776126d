#include "tovo/page_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tovo_mg::tovo {
namespace {

// What page n (from 1) of a list holds: its count, its entries and the
// fingerprint of its first entry (0: none).
struct Page {
  int64_t count;
  size_t entries;
  uint64_t first_entry;
};
using Pages = Page (*)(int n);

// How a list went under the plan, driven as the client drives it: every
// page it may ask for is asked, then the next page is read.
struct ListRun {
  // The pages asked before each page was read, " / " between readings:
  // "1 / 2 / 3-10" (a reading before which none was asked is "-"; those at
  // the end are left out).
  std::string asked;
  int pages_asked = 0;
  int most_in_flight = 0;
  // "complete", "inconsistent" or the error's text.
  std::string end;
  std::string shape;
};

std::string Shape(const ListShape& s) {
  return "pages " + std::to_string(s.pages) + ", entries " + std::to_string(s.entries) +
         ", counts " + std::to_string(s.smallest_count) + "-" +
         std::to_string(s.largest_count) + ", repeated " +
         std::to_string(s.repeated_page);
}

std::string Group(int first, int last) {
  if (first > last) return "-";
  if (first == last) return std::to_string(first);
  return std::to_string(first) + "-" + std::to_string(last);
}

ListRun Drive(Pages pages) {
  PagePlan plan;
  ListRun run;
  std::vector<std::string> groups;
  for (;;) {
    const int first = run.pages_asked + 1;
    while (const std::optional<int> n = plan.NextRequest()) {
      // Each page once, in page order.
      EXPECT_EQ(*n, run.pages_asked + 1);
      run.pages_asked = *n;
    }
    groups.push_back(Group(first, run.pages_asked));
    // A page that is to be read and was never asked would stall the list.
    EXPECT_GE(run.pages_asked, plan.next_read()) << "nothing to read";
    if (run.pages_asked < plan.next_read()) break;
    run.most_in_flight =
        std::max(run.most_in_flight, run.pages_asked - (plan.next_read() - 1));

    const Page page = pages(plan.next_read());
    PageInfo info;
    info.count = page.count;
    info.entries = page.entries;
    info.first_entry = page.first_entry;
    // As the reader tells it: the first entry was that of a page read before.
    info.repeated = plan.read_pages().count(page.first_entry) > 0;
    const common::Result<PagePlan::Step> step = plan.Take(info);
    if (!step.ok()) {
      run.end = step.error().text();
      break;
    }
    if (*step == PagePlan::Step::kMore) continue;
    run.end = *step == PagePlan::Step::kComplete ? "complete" : "inconsistent";
    run.shape = Shape(plan.shape());
    break;
  }
  // Once it ended, a list asks for nothing more.
  EXPECT_FALSE(plan.NextRequest().has_value());
  while (!groups.empty() && groups.back() == "-") groups.pop_back();
  for (const std::string& g : groups) {
    if (!run.asked.empty()) run.asked += " / ";
    run.asked += g;
  }
  return run;
}

// Page n of `size` entries, with a first entry of its own.
Page Full(int n, int64_t count, size_t size = 500) {
  return Page{count, size, static_cast<uint64_t>(n)};
}

TEST(PagePlanTest, AsksReadsAndEndsListsOfEveryShape) {
  struct Case {
    const char* name;
    Pages pages;
    const char* asked;  // null: not compared (long lists)
    int pages_asked;
    int most_in_flight;
    std::string end;
    std::string shape;  // of a list that ended; empty for a failed one
  };
  const std::vector<Case> cases = {
      {"one page: one request", [](int n) { return Full(n, 3, 3); }, "1", 1, 1,
       "complete", "pages 1, entries 3, counts 3-3, repeated 0"},
      {"an answer without a count is one page", [](int n) { return Full(n, 0, 7); }, "1",
       1, 1, "complete", "pages 1, entries 7, counts 0-0, repeated 0"},
      {"empty list",
       [](int) {
         return Page{0, 0, 0};
       },
       "1", 1, 1, "complete", "pages 1, entries 0, counts 0-0, repeated 0"},
      {"exact pages: page 2 alone, then side by side within the bound",
       [](int n) { return Full(n, 6000); }, "1 / 2 / 3-10 / 11 / 12", 12, 8, "complete",
       "pages 12, entries 6000, counts 6000-6000, repeated 0"},
      {"short last page", [](int n) { return Full(n, 1200, n < 3 ? 500 : 200); },
       "1 / 2 / 3", 3, 1, "complete",
       "pages 3, entries 1200, counts 1200-1200, repeated 0"},
      {"a short page in the middle: one page past the count, alone",
       [](int n) {
         return Full(n, 1000, n == 1 ? 500 : n == 2 ? 400 : 100);
       },
       "1 / 2 / 3", 3, 1, "complete",
       "pages 3, entries 1000, counts 1000-1000, repeated 0"},
      {"an empty page before the count is in",
       [](int n) {
         return n == 1 ? Full(n, 1500) : Page{1500, 0, 0};
       },
       "1 / 2", 2, 1, "inconsistent",
       "pages 2, entries 500, counts 1500-1500, repeated 0"},
      {"a manager that ignores paging repeats page 1",
       [](int) {
         return Page{1500, 500, 99};
       },
       "1 / 2", 2, 1, "inconsistent",
       "pages 1, entries 500, counts 1500-1500, repeated 2"},
      {"a later page repeats an earlier one",
       [](int n) { return n == 4 ? Full(2, 3000) : Full(n, 3000); }, "1 / 2 / 3-6", 6, 4,
       "inconsistent", "pages 3, entries 1500, counts 3000-3000, repeated 4"},
      {"a shrinking count ends short of the largest",
       [](int n) { return Full(n, n == 1 ? 1500 : 1000); }, "1 / 2", 2, 1, "inconsistent",
       "pages 2, entries 1000, counts 1000-1500, repeated 0"},
      {"a count that grows by one page is no fault",
       [](int n) { return Full(n, n == 1 ? 1000 : 1500); }, "1 / 2 / 3", 3, 1, "complete",
       "pages 3, entries 1500, counts 1000-1500, repeated 0"},
      {"a count that grows by more than a page",
       [](int n) { return Full(n, n == 1 ? 1000 : 1501, n < 4 ? 500 : 1); },
       "1 / 2 / 3-4", 4, 2, "inconsistent",
       "pages 4, entries 1501, counts 1000-1501, repeated 0"},
      {"a creeping count, one page more each time, stops at the budget",
       [](int n) { return Full(n, 500 * int64_t{n} + 1); }, nullptr, kMaxPages, 1,
       "the list was not complete after 2000 pages (the budget of one list): 1000000 "
       "entries of its count of 1000001",
       ""},
      {"a count that foretells more pages than the budget",
       [](int n) { return Full(n, 500 * int64_t{kMaxPages} + 1); }, "1", 1, 1,
       "the answer's count of 1000001 entries at 500 a page means more than 2000 pages "
       "(the budget of one list)",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ListRun run = Drive(c.pages);
    if (c.asked != nullptr) {
      EXPECT_EQ(run.asked, c.asked);
    }
    EXPECT_EQ(run.pages_asked, c.pages_asked);
    EXPECT_EQ(run.most_in_flight, c.most_in_flight);
    EXPECT_LE(run.most_in_flight, static_cast<int>(kMaxInFlight));
    EXPECT_EQ(run.end, c.end);
    EXPECT_EQ(run.shape, c.shape);
  }
}

}  // namespace
}  // namespace tovo_mg::tovo
