#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tovo_mg::cmd {

// The clients admitted by --allow-addr, read once at start-up: IP addresses
// and CIDR prefixes, IPv4 and IPv6. An IPv6 address in brackets ("[::1]")
// is read without them; an IPv4-mapped IPv6 address (::ffff:a.b.c.d), as
// entry or as client, is compared as the IPv4 address it holds. An entry
// with a zone ("fe80::1%eth0") admits that address on that zone only.
//
// The access gate and the server's bounds on outsiders judge clients by
// this one comparison: the application parses the list once and shares it
// with both. Immutable once parsed; safe from many threads.
class AllowList {
 public:
  // Reads every entry. One that is neither an address nor a prefix (a host
  // name, an empty entry, "10.0.0.300", "10.0.0.0/33") never matches and is
  // kept in unusable() so that start-up can warn of it: a flags file that
  // started once keeps starting. Fails, with a text naming --allow-addr and
  // every entry, only when no entry is usable, since such a list refuses
  // every client.
  static common::Result<AllowList> Parse(const std::vector<std::string>& entries);

  // The entries that never match, in command-line order.
  const std::vector<std::string>& unusable() const { return unusable_; }

  // Whether a client's host (its address without the port, as the server
  // prints it: "192.0.2.10", "::1", "fe80::1%eth0") is on the list. A host
  // that is no address is not.
  bool Allows(std::string_view host) const;

 private:
  // An address or a prefix: `bits` leading bits of `bytes` (4 of them used
  // for IPv4), the rest zero; an exact address has every bit.
  struct Net {
    bool v4 = false;
    std::array<uint8_t, 16> bytes{};
    int bits = 0;
    std::string zone;  // an exact IPv6 address's zone, compared as text
  };
  static bool ParseAddress(std::string_view text, Net* net);
  static bool ParseEntry(std::string_view text, Net* net);
  // An IPv4-mapped address or prefix (down to /96) as the IPv4 one it holds.
  static void Unmap(Net* net);
  static bool Contains(const Net& net, const Net& host);

  std::vector<Net> nets_;
  std::vector<std::string> unusable_;
};

}  // namespace tovo_mg::cmd
