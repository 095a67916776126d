/*
 * Checks which ids MachineIds takes for the same machine, and that none is lost as its table
 * grows. The ids are variations of one UUID, kId, sighted through First. Sighting an id also keeps
 * it, so the order of calls within a test matters.
 */
#include "tovo/zone_fold.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace tovo_mg::tovo {
namespace {

constexpr const char* kId = "0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3";
// The 32 hex digits of kId; 8, 13, 18 and 23 are left out, as the dashes stand there.
constexpr int kDigitPositions[] = {0,  1,  2,  3,  4,  5,  6,  7,  9,  10, 11,
                                   12, 14, 15, 16, 17, 19, 20, 21, 22, 24, 25,
                                   26, 27, 28, 29, 30, 31, 32, 33, 34, 35};

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool First(MachineIds& ids, const std::string& id) { return ids.Sight(id).first; }

TEST(MachineIdsTest, AUuidIsOneMachineInEitherCase) {
  MachineIds ids;
  EXPECT_TRUE(First(ids, kId));
  EXPECT_FALSE(First(ids, Upper(kId)));
  std::string mixed = kId;
  mixed[10] = 'E';
  mixed[34] = 'F';
  EXPECT_FALSE(First(ids, mixed));
  // The all-zero UUID, kept apart from the table, is one machine too.
  const std::string zero = "00000000-0000-0000-0000-000000000000";
  EXPECT_TRUE(First(ids, zero));
  EXPECT_FALSE(First(ids, zero));
  EXPECT_EQ(ids.size(), 2u);
}

TEST(MachineIdsTest, EveryDigitTellsMachinesApart) {
  MachineIds ids;
  ids.Reserve(100);
  ASSERT_TRUE(First(ids, kId));
  for (const int p : kDigitPositions) {
    for (const char d : {'0', '9', 'a', 'F'}) {
      std::string other = kId;
      // Such a change gives kId again, as 'F' does for the 'f' at position 12, and it is already
      // kept.
      if (std::tolower(static_cast<unsigned char>(other[p])) == std::tolower(d)) continue;
      other[p] = d;
      SCOPED_TRACE(other);
      EXPECT_TRUE(First(ids, other));
      EXPECT_FALSE(First(ids, other));
    }
  }
}

// An id that is not a UUID is kept as its text: its upper-case form is
// another machine.
TEST(MachineIdsTest, OtherTextsAreComparedAsText) {
  std::vector<std::string> texts = {"vm-1", std::string(kId) + "0",
                                    std::string(kId).substr(1),
                                    std::string(kId).replace(8, 1, "0")};
  for (const int p : kDigitPositions) {
    // Mostly the neighbours of the ranges 0-9, A-F and a-f; '\xc1' is 'A' with the top bit set,
    // which a check of the low seven bits alone would accept.
    for (const char bad : {'g', 'G', '/', ':', '@', '`', ' ', '\x80', '\xc1'}) {
      std::string t = kId;
      t[p] = bad;
      texts.push_back(t);
    }
  }
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    // A new set for each text, since the texts with 'g' and 'G' at one position share their
    // upper-case form.
    MachineIds ids;
    EXPECT_TRUE(First(ids, t));
    EXPECT_FALSE(First(ids, t));
    EXPECT_TRUE(First(ids, Upper(t)));
  }
}

// The set grows past what was made room for, and ids shown ahead are
// sighted as before.
TEST(MachineIdsTest, GrowsAndKeepsEveryId) {
  MachineIds ids;
  std::vector<std::string> all;
  // Nothing is reserved, so the table starts at 1024 slots and doubles whenever it would be over
  // half full, reaching 16384 for 5000 ids.
  for (int i = 0; i < 5000; ++i) {
    std::string id = kId;
    const std::string n = std::to_string(100000 + i);
    id.replace(30, n.size(), n);
    all.push_back(id);
  }
  for (size_t i = 0; i < all.size(); ++i) {
    if (i + 3 < all.size()) ids.Expect(all[i + 3]);
    EXPECT_TRUE(First(ids, all[i]));
  }
  for (const std::string& id : all) EXPECT_FALSE(First(ids, Upper(id)));
  EXPECT_EQ(ids.size(), all.size());
}

}  // namespace
}  // namespace tovo_mg::tovo
