#pragma once

// For tests, benchmarks and fuzz targets only: what they may see of the
// manager client's classes beyond their interfaces, and the shortcuts they
// take that production code must not.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "tovo/answer.h"
#include "tovo/api_client.h"
#include "tovo/entries.h"
#include "tovo/transport.h"

namespace tovo_mg::tovo::testing {

// A buffer holding `bytes`; aborts when the memory cannot be had, which a
// test cannot recover from anyway.
inline AnswerBuffer BufferOf(std::string_view bytes) {
  AnswerBuffer buffer;
  if (!buffer.Append(bytes)) std::abort();
  return buffer;
}

// One GET over `transport`, as a batch of one: the final HTTP status, or the
// error of the transport.
inline common::Result<int> Get(HttpTransport& transport, const std::string& url,
                               AnswerBuffer& body,
                               const Transport::BodyListener& listener = {},
                               std::stop_token stop = {}) {
  HttpTransport::Batch batch(transport, std::move(stop));
  if (common::Status started = batch.Start(0, url, &body, &listener); !started.ok()) {
    return started.error();
  }
  common::Result<Transport::Done> done = batch.Next();
  if (!done.ok()) return done.error();
  return std::move(done->status);
}

// One line naming every member of an entry, so that two readings can be
// compared.
inline void PutText(std::string& out, std::string_view text) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
}
template <class Entry, class... Texts>
std::string DescribeTexts(const Entry& e, std::string s, Texts... texts) {
  (PutText(s, e.*texts), ...);
  return s;
}
inline std::string Describe(const ZoneEntry& e) {
  return DescribeTexts(e, "", &ZoneEntry::id, &ZoneEntry::name);
}
inline std::string Describe(const VirtualMachineEntry& e) {
  return DescribeTexts(e, "", &VirtualMachineEntry::id, &VirtualMachineEntry::zoneid,
                       &VirtualMachineEntry::state, &VirtualMachineEntry::projectid);
}
inline std::string Describe(const CapacityEntry& e) {
  return DescribeTexts(e,
                       std::to_string(e.type) + "," + std::to_string(e.capacityused) +
                           "," + std::to_string(e.capacitytotal) + ",",
                       &CapacityEntry::zoneid, &CapacityEntry::percentused);
}
inline std::string Describe(const StoragePoolEntry& e) {
  return DescribeTexts(e, "", &StoragePoolEntry::zoneid, &StoragePoolEntry::state,
                       &StoragePoolEntry::type, &StoragePoolEntry::path);
}

// Reads `body` with `reader` as a list answer of Entry with `status`: given
// whole when `piece` is null, otherwise arriving in pieces of the sizes
// `piece` returns (at least 1 byte each) and fed after each one, as the
// transport feeds it. Returns everything the reading told: a line per entry
// handed over, then the page facts; or the error text alone.
template <class Entry>
std::string ReadAnswerText(AnswerReader& reader, int status, std::string_view body,
                           const std::function<size_t()>* piece = nullptr) {
  std::string out;
  const EntrySink<Entry> sink = [&out](const Entry& e) {
    out += Describe(e);
    out += '\n';
  };
  AnswerBuffer buf;
  if (piece == nullptr) {
    if (!buf.Append(body)) std::abort();
  } else {
    for (size_t at = 0; at < body.size();) {
      const size_t n = std::max<size_t>((*piece)(), 1);
      if (!buf.Append(body.substr(at, n))) std::abort();
      at += n;
      // A failed feeding ends the transfer; Read gives its text.
      if (!reader.Feed<Entry>(status, buf, sink).ok()) break;
    }
  }
  const common::Result<PageInfo> r = reader.Read<Entry>(status, buf, sink);
  // Entries handed over before an error are dropped by every caller; the
  // whole reading hands over none when the JSON reader's first pass fails.
  if (!r.ok()) return "error: " + r.error().text();
  return out + "count " + std::to_string(r->count) + ", entries " +
         std::to_string(r->entries) + ", first " + std::to_string(r->first_entry) +
         (r->repeated ? ", repeated" : "");
}

struct AnswerReaderPeer {
  // Reads answers in windows of `bytes` (SIZE_MAX / 4: always whole).
  static void SetWindow(AnswerReader& r, size_t bytes) { r.set_window(bytes); }
  // Windows read since the reader was made.
  static uint64_t Windows(const AnswerReader& r) { return r.windows(); }
};

struct ApiClientPeer {
  // The URL of one signed command, as it is sent.
  static std::string SignedUrl(const ApiClient& c, std::string_view command,
                               const Params& params) {
    return c.SignedUrl(command, params);
  }
  // The cookies the client keeps, one line each.
  static std::string CookieLines(const ApiClient& c);
};

struct TransportPeer {
  // Idle sessions kept for reuse right now.
  static size_t IdleSessions(const HttpTransport& t) { return t.IdleSessions(); }
  static std::string CookieLines(const HttpTransport& t) { return t.CookieLines(); }
};

inline std::string ApiClientPeer::CookieLines(const ApiClient& c) {
  // Only a client made by ApiClient::Make keeps cookies: its transport is HTTP.
  return TransportPeer::CookieLines(static_cast<const HttpTransport&>(*c.transport_));
}

}  // namespace tovo_mg::tovo::testing
