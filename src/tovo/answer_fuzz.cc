// Fuzz target for the reading of answers: the input is an answer's body. It
// is read as each of the four list answers, with status 200 and with an error
// status, and must never crash. A 200 answer is also read in windows of a few
// bytes, once whole in memory and once fed in pieces of random sizes as the
// transport feeds it (the entries handed over and their bytes dropped while
// it arrives); both must give exactly what the whole reading gives (the same
// entries, page facts and error text), or the target aborts. An error answer
// fed in pieces must give what it gives whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include "tovo/answer.h"
#include "tovo/entries.h"
#include "tovo/testing/peers.h"

namespace {

using tovo_mg::tovo::AnswerReader;
using tovo_mg::tovo::testing::ReadAnswerText;

template <class Entry>
void Check(std::string_view body, size_t window, uint64_t seed) {
  static AnswerReader* whole = [] {
    auto* r = new AnswerReader();
    tovo_mg::tovo::testing::AnswerReaderPeer::SetWindow(*r, SIZE_MAX / 4);
    return r;
  }();
  static AnswerReader* windowed = new AnswerReader();
  // Piece sizes from 1 byte to a few windows, drawn from the input's hash.
  uint64_t state = seed | 1;
  const std::function<size_t()> piece = [&state, window] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<size_t>(1 + state % (3 * window + 8));
  };
  const std::string error = ReadAnswerText<Entry>(*whole, 530, body);
  if (ReadAnswerText<Entry>(*windowed, 530, body, &piece) != error) __builtin_trap();
  const std::string want = ReadAnswerText<Entry>(*whole, 200, body);
  tovo_mg::tovo::testing::AnswerReaderPeer::SetWindow(*windowed, window);
  if (ReadAnswerText<Entry>(*windowed, 200, body) != want) __builtin_trap();
  if (ReadAnswerText<Entry>(*windowed, 200, body, &piece) != want) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // Windows of a few bytes, chosen by the input's last byte, so that the
  // windows fall in every place of small answers.
  const unsigned knob = size > 0 ? data[size - 1] : 0;
  const size_t window = 1 + knob % 13;
  uint64_t seed = 0xcbf29ce484222325ULL;
  for (size_t i = 0; i < size; ++i) seed = (seed ^ data[i]) * 0x100000001b3ULL;
  Check<tovo_mg::tovo::ZoneEntry>(body, window, seed);
  Check<tovo_mg::tovo::VirtualMachineEntry>(body, window, seed + 1);
  Check<tovo_mg::tovo::CapacityEntry>(body, window, seed + 2);
  Check<tovo_mg::tovo::StoragePoolEntry>(body, window, seed + 3);
  return 0;
}
