/*
 * Turns allow-list text into networks held as 16 bytes plus a bit count, and tests client hosts
 * against them. Entries and hosts both pass through ParseAddress and Unmap, so different spellings
 * of one address become equal bytes before Contains compares them. ParseEntry adds brackets and
 * prefix lengths for entries alone, and clears the host bits that Contains expects to be zero.
 */
#include "cmd/allow_list.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "common/quote.h"

namespace tovo_mg::cmd {
namespace {

// ::ffff:0:0/96, where IPv6 sockets show IPv4 peers.
constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0,    0,
                                                   0, 0, 0, 0, 0xff, 0xff};

}  // namespace

bool AllowList::ParseAddress(std::string_view text, Net* net) {
  std::string zone;
  if (const size_t percent = text.find('%'); percent != std::string_view::npos) {
    zone = std::string(text.substr(percent + 1));
    text = text.substr(0, percent);
    // A zone belongs to an IPv6 address and is never empty.
    if (zone.empty() || text.find(':') == std::string_view::npos) return false;
  }
  // inet_pton wants a terminated string; no address is longer than 45 bytes.
  char buf[64];
  if (text.size() >= sizeof buf) return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  *net = Net{};
  // Fills only the first 4 bytes; the other 12 stay zero from the reset above. Text that carried a
  // zone has a colon and fails here, so no zone is lost.
  if (inet_pton(AF_INET, buf, net->bytes.data()) == 1) {
    net->v4 = true;
    net->bits = 32;
    return true;
  }
  if (inet_pton(AF_INET6, buf, net->bytes.data()) != 1) return false;
  net->bits = 128;
  net->zone = std::move(zone);
  return true;
}

bool AllowList::ParseEntry(std::string_view text, Net* net) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    // Brackets hold an IPv6 address, as in a URL's host.
    text = text.substr(1, text.size() - 2);
    return ParseAddress(text, net) && !net->v4;
  }
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return ParseAddress(text, net);

  const std::string_view digits = text.substr(slash + 1);
  // Three digits at most also keep std::stoi below from overflowing.
  if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0') ||
      !std::all_of(digits.begin(), digits.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const std::string_view address = text.substr(0, slash);
  if (address.find('%') != std::string_view::npos) return false;  // no zone in a prefix
  if (!ParseAddress(address, net)) return false;
  const int bits = std::stoi(std::string(digits));
  // net->bits still holds the full width, 32 or 128, as the upper limit.
  if (bits > net->bits) return false;
  net->bits = bits;
  // Host bits after the prefix are ignored: 10.0.0.1/8 is 10.0.0.0/8.
  for (int i = 0; i < 16; ++i) {
    // For /25, bytes 0 to 2 keep 8 bits (mask 0xff), byte 3 keeps 1 (0xff00 >> 1 ends in 0x80),
    // and later bytes keep none.
    const int keep = std::clamp(bits - 8 * i, 0, 8);
    net->bytes[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  return true;
}

bool AllowList::Contains(const Net& net, const Net& host) {
  if (net.v4 != host.v4) return false;
  const int full = net.v4 ? 32 : 128;
  // Zones count only at full length, so fe80::1 does not match fe80::1%eth0, while fe80::/10 does.
  if (net.bits == full && net.zone != host.zone) return false;
  const int whole = net.bits / 8;
  if (std::memcmp(net.bytes.data(), host.bytes.data(), whole) != 0) return false;
  const int rest = net.bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff00 >> rest);
  // Only the host needs masking, as the network's spare bits are already zero.
  return (host.bytes[whole] & mask) == net.bytes[whole];
}

void AllowList::Unmap(Net* net) {
  if (net->v4 || net->bits < 96 ||
      !std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), net->bytes.begin())) {
    return;
  }
  std::array<uint8_t, 16> v4{};
  std::copy_n(net->bytes.begin() + 12, 4, v4.begin());
  net->bytes = v4;
  net->bits -= 96;
  net->v4 = true;
  net->zone.clear();
}

common::Result<AllowList> AllowList::Parse(const std::vector<std::string>& entries) {
  AllowList list;
  for (const auto& entry : entries) {
    Net net;
    if (!ParseEntry(entry, &net)) {
      list.unusable_.push_back(entry);
      continue;
    }
    Unmap(&net);
    list.nets_.push_back(std::move(net));
  }
  // An empty entry list passes and yields a list that admits no host.
  if (list.nets_.empty() && !entries.empty()) {
    std::string named;
    for (const auto& entry : entries) {
      named += (named.empty() ? "" : ", ") + common::Quote(entry);
    }
    return common::Error("no --allow-addr entry is an IP address or CIDR prefix: " +
                         named);
  }
  return list;
}

bool AllowList::Allows(std::string_view host) const {
  Net peer;
  if (!ParseAddress(host, &peer)) return false;
  Unmap(&peer);
  return std::any_of(nets_.begin(), nets_.end(),
                     [&](const Net& net) { return Contains(net, peer); });
}

}  // namespace tovo_mg::cmd
