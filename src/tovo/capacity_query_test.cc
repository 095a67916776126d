// The capacity query: how one capacity entry is filed by its type code and
// its percentage read (without a manager), and the query against a manager
// answered in-process, with the percentages it could not read warned of
// within a bound.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tovo/inventory.h"
#include "tovo/testing/fake_cloud.h"
#include "tovo/tovo.h"

namespace tovo_mg::tovo {
namespace {

using testing::Capacities;
using testing::ClientOf;
using testing::FakeCloud;
using testing::Of;

// ---------------------------------------------------------------------------
// SetCapacity, without a manager

TEST(SetCapacityTest, TypeCodesPickTheField) {
  // A pointer to member lets one table name the field and one loop read it, so a new type code
  // needs only a new row.
  struct Row {
    int64_t type;
    Capacity ZoneCapacity::*field;  // null: the entry is ignored
  };
  // Six codes have a field. The other five, with 2, 4 and 91 next to known codes and a negative
  // one among them, must be ignored.
  const std::vector<Row> rows = {
      {0, &ZoneCapacity::memory},
      {1, &ZoneCapacity::cpu},
      {3, &ZoneCapacity::primary_storage},
      {5, &ZoneCapacity::public_address_pool},
      {6, &ZoneCapacity::secondary_storage},
      {90, &ZoneCapacity::cpu_core},
      {2, nullptr},
      {4, nullptr},
      {19, nullptr},
      {-1, nullptr},
      {91, nullptr},
  };
  // Every field is listed so that each row also proves the entry reached no field but its own.
  const std::vector<Capacity ZoneCapacity::*> all = {&ZoneCapacity::cpu,
                                                     &ZoneCapacity::cpu_core,
                                                     &ZoneCapacity::memory,
                                                     &ZoneCapacity::primary_storage,
                                                     &ZoneCapacity::secondary_storage,
                                                     &ZoneCapacity::public_address_pool};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    // A fresh record for each row: values left by an earlier row would break the zero checks on
    // the other fields.
    ZoneCapacity zc;
    // Asserted for the ignored codes too: an unknown code is no error as long as its percentage
    // can be read.
    ASSERT_TRUE(zc.SetCapacity({row.type, "z", 3, 4, "75"}).ok());
    for (Capacity ZoneCapacity::*f : all) {
      const Capacity& c = zc.*f;
      // For a row whose field is null no pointer here matches, so all six capacities must still be
      // zero.
      if (f == row.field) {
        EXPECT_EQ(c.used, 3);
        EXPECT_EQ(c.total, 4);
        EXPECT_EQ(c.percent_used, 75);
      } else {
        EXPECT_EQ(c.used, 0);
        EXPECT_EQ(c.total, 0);
        EXPECT_EQ(c.percent_used, 0);
      }
    }
  }
}

TEST(SetCapacityTest, PercentTexts) {
  struct Row {
    const char* text;
    bool ok;
    double percent;
  };
  // One comma stands for the decimal point, so "12,5" reads as 12.5, but "1,2,3" and "1.234,5" are
  // refused rather than read as grouped digits. The whole text must be the number: a space on
  // either side or a "%" fails it. "Inf" is accepted when spelled out, while "1e400", beyond the
  // range of a double, is an error and does not become infinity.
  const std::vector<Row> rows = {
      {"75", true, 75},       {"0", true, 0},        {"12.5", true, 12.5},
      {"12,5", true, 12.5},  // a manager in a comma-decimal locale
      {"-0,25", true, -0.25}, {"+5", true, 5},       {"1e2", true, 100},
      {".5", true, 0.5},      {"100.00", true, 100}, {"Inf", true, INFINITY},
      {"", false, 0},         {"abc", false, 0},     {" 5", false, 0},
      {"5 ", false, 0},       {"5%", false, 0},      {"1,2,3", false, 0},
      {"1.234,5", false, 0},  {"1e400", false, 0},   {"--5", false, 0},
      {"+-5", false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    ZoneCapacity zc;
    // Starting from nonzero values that differ from the entry's 3 and 4 tells a record left alone
    // from one that was zeroed or half written.
    zc.cpu = Capacity{1, 2, 50};
    const common::Status st = zc.SetCapacity({1, "zone-9", 3, 4, row.text});
    if (row.ok) {
      ASSERT_TRUE(st.ok()) << st.error().text();
      // Exact comparison works here because the fractions, such as 12.5 and -0.25, have exact
      // binary forms, and infinity equals itself.
      EXPECT_EQ(zc.cpu.percent_used, row.percent);
      EXPECT_EQ(zc.cpu.used, 3);
    } else {
      ASSERT_FALSE(st.ok());
      // Searching backwards from position 0 can match only at the start, so this checks the
      // prefix, which must name the zone.
      EXPECT_EQ(
          st.error().text().rfind("error zone zone-9 parsing percent used capacity: ", 0),
          0u)
          << st.error().text();
      // The cause is dereferenced on the next line, so a missing one has to end the test here.
      ASSERT_NE(st.error().cause(), nullptr);
      EXPECT_NE(st.error().text().find(st.error().cause()->text()), std::string::npos);
      // The record stays as it was.
      EXPECT_EQ(zc.cpu.used, 1);
      EXPECT_EQ(zc.cpu.total, 2);
      EXPECT_EQ(zc.cpu.percent_used, 50);
    }
  }
}

// Kept out of the table above because NaN compares unequal to itself, so the equality check there
// could not pass.
TEST(SetCapacityTest, NanIsANumber) {
  ZoneCapacity zc;
  ASSERT_TRUE(zc.SetCapacity({0, "z", 1, 0, "NaN"}).ok());
  EXPECT_TRUE(std::isnan(zc.memory.percent_used));
}

// Code 2 files nothing, yet "x" still fails: an unreadable percentage is reported even for an
// entry that would have been ignored.
TEST(SetCapacityTest, PercentIsReadBeforeTheTypeCode) {
  ZoneCapacity zc;
  EXPECT_FALSE(zc.SetCapacity({2, "z", 1, 2, "x"}).ok());
  EXPECT_TRUE(zc.SetCapacity({2, "z", 1, 2, "5"}).ok());
}

// ---------------------------------------------------------------------------
// The query against a manager

TEST(CapacityQueryTest, CapacitiesFiledByTypeCode) {
  FakeCloud cloud;
  // The order of entries matters for z5 and z6, which each send one code twice. The z8 entry is a
  // single JSON object split over two adjacent literals.
  cloud.lists["capacities"] = {
      R"({"type":0,"zoneid":"z1","capacityused":1,"capacitytotal":2,"percentused":"50"})",
      R"({"type":1,"zoneid":"z1","capacityused":3,"capacitytotal":4,"percentused":"75"})",
      R"({"type":3,"zoneid":"z1","capacityused":5,"capacitytotal":10,"percentused":"50"})",
      R"({"type":5,"zoneid":"z1","capacityused":7,"capacitytotal":8,"percentused":"87.5"})",
      R"({"type":6,"zoneid":"z1","capacityused":9,"capacitytotal":90,"percentused":"10"})",
      R"({"type":90,"zoneid":"z1","capacityused":11,"capacitytotal":44,"percentused":"25"})",
      R"({"type":2,"zoneid":"z1","capacityused":99,"capacitytotal":99,"percentused":"100"})",
      R"({"type":2,"zoneid":"z2","capacityused":1,"capacitytotal":1,"percentused":"100"})",
      R"({"zoneid":"z3","capacityused":6,"capacitytotal":8,"percentused":"75"})",
      R"({"type":1,"zoneid":"z4","capacityused":1,"capacitytotal":8,"percentused":"12,5"})",
      R"({"type":1,"zoneid":"z5","capacityused":2,"capacitytotal":4,"percentused":"50"})",
      R"({"type":1,"zoneid":"z5","capacityused":3,"capacitytotal":4,"percentused":"n/a"})",
      R"({"type":0,"zoneid":"z6","capacityused":1,"capacitytotal":4,"percentused":"25"})",
      R"({"type":0,"zoneid":"z6","capacityused":2,"capacitytotal":4,"percentused":"50"})",
      R"({"type":6,"zoneid":"z7","capacityused":1,"capacitytotal":4,"percentused":"?"})",
      R"({"type":1,"zoneid":"z8","capacityused":9007199254740993,)"
      R"("capacitytotal":9223372036854775807,"percentused":"0"})",
  };
  auto [client, fake] = ClientOf(cloud.Manager());
  // The unreadable percentages of z5 and z7 must not fail the query, even when no list is passed
  // to receive the warnings.
  auto caps = Capacities(*client);
  ASSERT_TRUE(caps.ok()) << caps.error().text();
  using F = Capacity ZoneCapacity::*;
  struct Want {
    const char* zone;
    F field;
    Capacity c;
  };
  // The z7 row shows that an entry with an unreadable percentage still makes its zone's record, at
  // zero. The z8 row pins the conversion from 64-bit integers to double: 9007199254740993 is 2^53
  // + 1 and rounds to 2^53, and 9223372036854775807 is 2^63 - 1 and rounds to 2^63.
  const std::vector<Want> want = {
      {"z1", &ZoneCapacity::memory, {1, 2, 50}},
      {"z1", &ZoneCapacity::cpu, {3, 4, 75}},
      {"z1", &ZoneCapacity::primary_storage, {5, 10, 50}},
      {"z1", &ZoneCapacity::public_address_pool, {7, 8, 87.5}},
      {"z1", &ZoneCapacity::secondary_storage, {9, 90, 10}},
      {"z1", &ZoneCapacity::cpu_core, {11, 44, 25}},
      // Ignored codes still make the zone's record, with zero capacities.
      {"z2", &ZoneCapacity::memory, {0, 0, 0}},
      {"z2", &ZoneCapacity::cpu, {0, 0, 0}},
      // Without a type member the code reads as 0: memory.
      {"z3", &ZoneCapacity::memory, {6, 8, 75}},
      {"z4", &ZoneCapacity::cpu, {1, 8, 12.5}},
      // An unreadable percentage leaves what an earlier entry filed.
      {"z5", &ZoneCapacity::cpu, {2, 4, 50}},
      // Of two entries with one code the last wins.
      {"z6", &ZoneCapacity::memory, {2, 4, 50}},
      {"z7", &ZoneCapacity::secondary_storage, {0, 0, 0}},
      {"z8", &ZoneCapacity::cpu, {9007199254740992.0, 9223372036854775808.0, 0}},
  };
  // Sixteen entries name eight zones, z2 and z7 included although nothing was filed for them.
  EXPECT_EQ(caps->size(), 8u);
  for (const Want& w : want) {
    SCOPED_TRACE(w.zone);
    auto it = caps->find(w.zone);
    ASSERT_NE(it, caps->end());
    const Capacity& c = it->second.*w.field;
    EXPECT_EQ(c.used, w.c.used);
    EXPECT_EQ(c.total, w.c.total);
    EXPECT_EQ(c.percent_used, w.c.percent_used);
  }
  // All sixteen entries fit on the first page, so no second one is asked for.
  EXPECT_EQ(fake->requests().size(), 1u);
}

// Percentages that cannot be read are one warning of the query, in the
// order of the answer: the first few whole, every one counted, so that a
// manager that sends nothing readable cannot grow the inventory. The order
// holds across pages too, the later ones asked side by side.
TEST(CapacityQueryTest, UnreadablePercentsAreKeptWithinTheirBound) {
  // Three past the bound, 13 with the present 10, so that the number kept and the number counted
  // must differ.
  const size_t sent = UnreadablePercents::kKeptWhole + 3;
  FakeCloud cloud;
  for (size_t i = 0; i < sent; ++i) {
    // The index goes into both the zone id and the text, so a kept entry shows which place in the
    // answer it came from.
    cloud.lists["capacities"].push_back(R"({"type":1,"zoneid":"z)" + std::to_string(i) +
                                        R"(","percentused":"bad)" + std::to_string(i) +
                                        R"("})");
  }
  // At 500 the 13 entries come on one page; at 2 they take seven, and those after the second may
  // arrive in any order.
  for (const size_t page_size : {size_t{500}, size_t{2}}) {
    SCOPED_TRACE(page_size);
    cloud.page_size = page_size;
    // A new client and fake for each size, so the request count below covers this pass alone.
    auto [client, fake] = ClientOf(cloud.Manager());
    std::vector<InventoryWarning> warnings;
    // The query succeeds although not one percentage could be read.
    ASSERT_TRUE(Capacities(*client, {}, &warnings).ok());
    const std::vector<UnreadablePercents> told = Of<UnreadablePercents>(warnings);
    // Checked on the whole list as well as on the one kind, so a warning of another kind would
    // fail the test too.
    ASSERT_EQ(warnings.size(), 1u);
    ASSERT_EQ(told.size(), 1u);
    // The count takes in the kept entries as well: 13, not the 3 beyond the bound.
    EXPECT_EQ(told[0].count, sent);
    ASSERT_EQ(told[0].kept.size(), UnreadablePercents::kKeptWhole);
    for (size_t i = 0; i < told[0].kept.size(); ++i) {
      SCOPED_TRACE(i);
      // Entry i of the kept ones must be the i-th sent. At two a page, z4 and z5 come from page 3,
      // the first of those fetched side by side.
      EXPECT_EQ(told[0].kept[i].zoneid, "z" + std::to_string(i));
      EXPECT_EQ(told[0].kept[i].type, 1);
      EXPECT_EQ(told[0].kept[i].text, "bad" + std::to_string(i));
    }
    // Division rounded up: (13 + 499) / 500 is 1 request, and (13 + 1) / 2 is 7.
    EXPECT_EQ(fake->requests().size(), (sent + page_size - 1) / page_size);
  }
}

}  // namespace
}  // namespace tovo_mg::tovo
