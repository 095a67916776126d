/*
 * Decides whether a request goes through a proxy, working on a snapshot of the proxy variables
 * rather than on the live environment. ProxyFor picks the variable for the scheme, then lets the
 * loopback check and the no_proxy list veto it, and only then completes the URL. Addresses are
 * compared as 16 bytes, with IPv4 mapped into IPv6, so one comparison serves both families. Each
 * no_proxy entry is tried as "*", CIDR range, address and host name, in that order, because the
 * later forms would misread the earlier ones.
 */
#include "tovo/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace tovo_mg::tovo {
namespace {

// An upper-case variable that is set but empty counts as unset, so the lower-case one is still
// consulted. The text is copied because a later setenv may invalidate what getenv returned.
std::string Getenv2(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v == nullptr || *v == '\0') v = std::getenv(lower);
  return v == nullptr ? std::string() : std::string(v);
}

// Folds ASCII letters only, so the result does not depend on the locale and other bytes pass
// through unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The result is a view into the caller's text and lives no longer than that text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An IPv4 or IPv6 address as 16 bytes (IPv4 mapped into IPv6).
struct Ip {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
};

std::optional<Ip> ParseIp(std::string_view text) {
  if (!text.empty() && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  const std::string s(text);
  Ip ip;
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    ip.v4 = true;
    ip.bytes[10] = 0xFF;
    ip.bytes[11] = 0xFF;
    std::memcpy(ip.bytes.data() + 12, buf, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    std::memcpy(ip.bytes.data(), buf, 16);
    return ip;
  }
  return std::nullopt;
}

bool IsLoopback(std::string_view host) {
  if (Lower(host) == "localhost") return true;
  const std::optional<Ip> ip = ParseIp(host);
  if (!ip) return false;
  if (ip->v4) return ip->bytes[12] == 127;
  static constexpr std::array<unsigned char, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                                0, 0, 0, 0, 0, 0, 0, 1};
  return ip->bytes == kV6Loopback;
}

// Expects a "/" in the range, which Bypassed checks before calling. A malformed address or prefix
// length matches nothing, and a range only matches addresses of its own family.
bool InCidr(const Ip& ip, std::string_view cidr) {
  const size_t slash = cidr.find('/');
  const std::optional<Ip> net = ParseIp(cidr.substr(0, slash));
  if (!net || net->v4 != ip.v4) return false;
  const std::string_view bits_text = cidr.substr(slash + 1);
  // At most three digits, so the sum below cannot overflow.
  if (bits_text.empty() || bits_text.size() > 3) return false;
  int bits = 0;
  for (const char c : bits_text) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
  }
  if (net->v4) {
    if (bits > 32) return false;
    bits += 96;  // the mapped prefix
  } else if (bits > 128) {
    return false;
  }
  for (int i = 0; i < bits; ++i) {
    const int byte = i / 8;
    const int mask = 0x80 >> (i % 8);
    if ((ip.bytes[byte] & mask) != (net->bytes[byte] & mask)) return false;
  }
  return true;
}

// Splits "name:port" or "[v6]:port"; port 0 when none is given.
void SplitHostPort(std::string_view entry, std::string_view* host, int* port) {
  *host = entry;
  *port = 0;
  size_t colon = std::string_view::npos;
  if (!entry.empty() && entry.front() == '[') {
    const size_t close = entry.find(']');
    if (close != std::string_view::npos && close + 1 < entry.size() &&
        entry[close + 1] == ':') {
      colon = close + 1;
    }
    *host =
        entry.substr(1, close == std::string_view::npos ? entry.size() - 1 : close - 1);
  } else if (entry.find(':') == entry.rfind(':')) {
    colon = entry.find(':');
  }
  if (colon == std::string_view::npos) return;
  if (entry.front() != '[') *host = entry.substr(0, colon);
  int p = 0;
  for (const char c : entry.substr(colon + 1)) {
    // The bound is tested before the multiplication, which keeps a long run of digits from
    // overflowing p.
    if (c < '0' || c > '9' || p > 65535) return;
    p = p * 10 + (c - '0');
  }
  *port = p;
}

// Walks the comma-separated list and stops at the first entry that matches.
bool Bypassed(std::string_view no_proxy, std::string_view host, int port) {
  const std::string lhost = Lower(host);
  const std::optional<Ip> host_ip = ParseIp(lhost);
  size_t pos = 0;
  // At the last entry comma becomes the list's size and pos one more, which ends the loop. An
  // empty list gets one pass with an empty entry.
  while (pos <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', pos);
    if (comma == std::string_view::npos) comma = no_proxy.size();
    const std::string entry = Lower(Trim(no_proxy.substr(pos, comma - pos)));
    pos = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (host_ip && InCidr(*host_ip, entry)) return true;
      continue;
    }
    // Must come before the split at the colon, as a bare IPv6 address is full of colons.
    if (const std::optional<Ip> ip = ParseIp(entry)) {
      if (host_ip && host_ip->bytes == ip->bytes) return true;
      continue;
    }
    std::string_view name;
    int entry_port = 0;
    // The name is a view into entry, which lives until the end of this pass.
    SplitHostPort(entry, &name, &entry_port);
    if (entry_port != 0 && entry_port != port) continue;
    if (const std::optional<Ip> ip = ParseIp(name)) {
      if (host_ip && host_ip->bytes == ip->bytes) return true;
      continue;
    }
    // "*.example.com" becomes ".example.com" and shares the subdomain rule below.
    if (name.size() > 1 && name[0] == '*' && name[1] == '.') name.remove_prefix(1);
    // An entry such as ":80" leaves no name, and front() needs at least one character.
    if (name.empty()) continue;
    if (name.front() == '.') {
      if (lhost.size() > name.size() && lhost.ends_with(name)) return true;
      continue;
    }
    if (lhost == name) return true;
    // The character before the suffix must be a dot. For "example.com" (11 characters),
    // "a.b.example.com" has one at 15 - 11 - 1 = 3, while "notexample.com" has "t" at 2 and does
    // not match.
    if (lhost.size() > name.size() && lhost.ends_with(name) &&
        lhost[lhost.size() - name.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

ProxyEnvironment ProxyEnvironment::FromProcess() {
  ProxyEnvironment env;
  env.http_proxy = Getenv2("HTTP_PROXY", "http_proxy");
  env.https_proxy = Getenv2("HTTPS_PROXY", "https_proxy");
  env.no_proxy = Getenv2("NO_PROXY", "no_proxy");
  return env;
}

std::string ProxyFor(const ProxyEnvironment& env, std::string_view scheme,
                     std::string_view host, int port) {
  const std::string lscheme = Lower(scheme);
  const std::string* proxy = nullptr;
  if (lscheme == "http") {
    proxy = &env.http_proxy;
  } else if (lscheme == "https") {
    proxy = &env.https_proxy;
  }
  // Schemes other than http and https leave the pointer null and go direct, as does a variable
  // holding only blanks.
  if (proxy == nullptr || Trim(*proxy).empty()) return "";
  if (IsLoopback(host)) return "";
  if (Bypassed(env.no_proxy, host, port)) return "";
  std::string url(Trim(*proxy));
  if (url.find("://") == std::string::npos) url = "http://" + url;
  return url;
}

}  // namespace tovo_mg::tovo
