#include "cmd/allow_list.h"

#include <gtest/gtest.h>

namespace tovo_mg::cmd {
namespace {

TEST(AllowListTest, Matches) {
  struct Case {
    std::vector<std::string> entries;
    std::string host;
    bool allowed;
  };
  const std::vector<Case> cases = {
      // Exact addresses admit exactly the clients they always did.
      {{"127.0.0.1"}, "127.0.0.1", true},
      {{"127.0.0.1"}, "127.0.0.2", false},
      {{"127.0.0.1"}, "::1", false},
      {{"::1"}, "::1", true},
      {{"::1"}, "127.0.0.1", false},
      {{"10.0.0.1", "2001:db8::7"}, "2001:db8::7", true},
      {{"2001:db8::7"}, "2001:db8::8", false},
      {{"fe80::1%eth0"}, "fe80::1%eth0", true},
      {{"fe80::1%eth0"}, "fe80::1%eth1", false},
      {{"fe80::1"}, "fe80::1%eth0", false},
      // Brackets, other spellings of one address, IPv4 inside IPv6.
      {{"[::1]"}, "::1", true},
      {{"0:0:0:0:0:0:0:1"}, "::1", true},
      {{"2001:DB8::7"}, "2001:db8::7", true},
      {{"127.0.0.1"}, "::ffff:127.0.0.1", true},
      {{"::ffff:127.0.0.1"}, "127.0.0.1", true},
      // IPv4 prefixes.
      {{"10.0.0.0/8"}, "10.255.1.2", true},
      {{"10.0.0.0/8"}, "11.0.0.1", false},
      {{"10.1.2.3/8"}, "10.9.9.9", true},  // host bits ignored
      {{"192.0.2.128/25"}, "192.0.2.200", true},
      {{"192.0.2.128/25"}, "192.0.2.127", false},
      {{"192.0.2.7/32"}, "192.0.2.7", true},
      {{"192.0.2.7/32"}, "192.0.2.6", false},
      {{"0.0.0.0/0"}, "203.0.113.9", true},
      {{"0.0.0.0/0"}, "::1", false},
      {{"10.0.0.0/8"}, "::ffff:10.1.1.1", true},
      {{"::ffff:10.0.0.0/104"}, "10.1.1.1", true},
      // IPv6 prefixes; a prefix admits every zone.
      {{"2001:db8::/32"}, "2001:db8:ffff::1", true},
      {{"2001:db8::/33"}, "2001:db8:8000::1", false},
      {{"fe80::/10"}, "fe80::1%eth0", true},
      {{"::/0"}, "::1", true},
      {{"::/0"}, "127.0.0.1", false},
      {{"::1/128"}, "::1", true},
      // Hosts that are no address never match.
      {{"0.0.0.0/0", "::/0"}, "", false},
      {{"0.0.0.0/0", "::/0"}, "localhost", false},
      {{"::/0"}, "::1%", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entries.back() + " vs " + c.host);
    auto list = AllowList::Parse(c.entries);
    ASSERT_TRUE(list.ok()) << list.error().text();
    EXPECT_EQ(list->Allows(c.host), c.allowed);
  }
}

// An entry that is no address or prefix never matches, and is kept to be
// warned of; only a list with nothing usable is refused, naming every entry.
TEST(AllowListTest, EntriesThatAreNoAddressNeverMatch) {
  const std::vector<std::string> bad = {
      "",
      "prometheus.example.net",
      "localhost",
      "10.0.0.300",
      "127.000.000.001",
      " 127.0.0.1",
      "127.0.0.1 ",
      "10.0.0.0/33",
      "::/129",
      "10.0.0.0/",
      "10.0.0.0/08",
      "10.0.0.0/-1",
      "10.0.0.0/8/8",
      "[127.0.0.1]",
      "[::1",
      "[::1]/128",
      "[]",
      "fe80::%eth0/64",
      "127.0.0.1%eth0",
      "fe80::1%",
      "2001:db8::1::2",
  };
  for (const auto& entry : bad) {
    SCOPED_TRACE(entry);
    auto list = AllowList::Parse({entry, "10.0.0.1", "also bad"});
    ASSERT_TRUE(list.ok()) << list.error().text();
    EXPECT_EQ(list->unusable(), (std::vector<std::string>{entry, "also bad"}));
    EXPECT_TRUE(list->Allows("10.0.0.1"));
    for (const char* host : {"127.0.0.1", "10.0.0.2", "::1"}) {
      EXPECT_FALSE(list->Allows(host)) << host;
    }

    auto only_bad = AllowList::Parse({entry, "also bad"});
    ASSERT_FALSE(only_bad.ok());
    // Quoted as the flag's other errors are, so an empty entry shows too.
    EXPECT_EQ(only_bad.error().text(),
              "no --allow-addr entry is an IP address or CIDR prefix: \"" + entry +
                  "\", \"also bad\"");
  }
  auto clean = AllowList::Parse({"127.0.0.1", "::1"});
  ASSERT_TRUE(clean.ok());
  EXPECT_TRUE(clean->unusable().empty());
}

}  // namespace
}  // namespace tovo_mg::cmd
