// Fuzz target for the reading of answers: the input is an answer's body. It
// is read as each of the four list answers, with status 200 and with an error
// status, and must never crash. A 200 answer is also read in windows of a few
// bytes, once whole in memory and once fed in pieces as the transport feeds
// it; both must give exactly what the whole reading gives (the same entries,
// page facts and error text), or the target aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tovo/answer.h"
#include "tovo/entries.h"
#include "tovo/testing/peers.h"

namespace {

using tovo::AnswerBuffer;
using tovo::AnswerReader;

void Put(std::string& out, std::string_view text) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

// One line per entry, every member, so that two readings can be compared.
std::string Describe(const tovo::ZoneEntry& e) {
  std::string s;
  Put(s, e.id);
  Put(s, e.name);
  return s;
}
std::string Describe(const tovo::VirtualMachineEntry& e) {
  std::string s;
  Put(s, e.id);
  Put(s, e.zoneid);
  Put(s, e.state);
  return s;
}
std::string Describe(const tovo::CapacityEntry& e) {
  std::string s = std::to_string(e.type) + "," + std::to_string(e.capacityused) + "," +
                  std::to_string(e.capacitytotal) + ",";
  Put(s, e.zoneid);
  Put(s, e.percentused);
  return s;
}
std::string Describe(const tovo::StoragePoolEntry& e) {
  std::string s;
  Put(s, e.zoneid);
  Put(s, e.state);
  Put(s, e.type);
  Put(s, e.path);
  return s;
}

// Reads `body` with `reader`; with `piece` > 0 the body arrives that many
// bytes at a time and is fed after each piece. Returns everything the
// reading told.
template <class Entry>
std::string Read(AnswerReader& reader, int status, std::string_view body, size_t piece) {
  AnswerBuffer buf;
  if (piece == 0) {
    if (!buf.Append(body)) std::abort();
  } else {
    for (size_t at = 0; at < body.size(); at += piece) {
      if (!buf.Append(body.substr(at, piece))) std::abort();
      reader.Feed<Entry>(status, buf);
    }
  }
  std::string out;
  const auto r = reader.Fold<Entry>(status, buf, [&out](const Entry& e) {
    out += Describe(e);
    out += '\n';
  });
  if (!r.ok()) return out + "error: " + r.error().text();
  return out + "count " + std::to_string(r->count) + ", entries " +
         std::to_string(r->entries) + ", first " + std::to_string(r->first_entry) +
         (r->repeated ? ", repeated" : "");
}

template <class Entry>
void Check(std::string_view body, size_t window, size_t piece) {
  static AnswerReader* whole = [] {
    auto* r = new AnswerReader();
    tovo::testing::AnswerReaderPeer::SetWindow(*r, SIZE_MAX / 4);
    return r;
  }();
  static AnswerReader* windowed = new AnswerReader();
  (void)Read<Entry>(*whole, 530, body, 0);
  const std::string want = Read<Entry>(*whole, 200, body, 0);
  tovo::testing::AnswerReaderPeer::SetWindow(*windowed, window);
  if (Read<Entry>(*windowed, 200, body, 0) != want) __builtin_trap();
  if (Read<Entry>(*windowed, 200, body, piece) != want) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // Windows and pieces of a few bytes, chosen by the input's last byte, so
  // that the windows fall in every place of small answers.
  const unsigned knob = size > 0 ? data[size - 1] : 0;
  const size_t window = 1 + knob % 13;
  const size_t piece = 1 + knob / 13 % 17;
  Check<tovo::ZoneEntry>(body, window, piece);
  Check<tovo::VirtualMachineEntry>(body, window, piece);
  Check<tovo::CapacityEntry>(body, window, piece);
  Check<tovo::StoragePoolEntry>(body, window, piece);
  return 0;
}
