#include "tovo/answer.h"

#include <simdjson.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "tovo/answer/members.h"
#include "tovo/answer/whole.h"
#include "tovo/answer/windows.h"

namespace tovo_mg::tovo {
namespace {

using namespace answer::internal;  // NOLINT(build/namespaces): the reader's own parts

// A parser that grew beyond this for one answer gives its buffers back at
// once; the pages of a paged list are read with the same buffers.
constexpr size_t kKeptParserCapacity = size_t{8} << 20;
// Between lists a parser keeps at most this much: enough for windows and the
// small answers, so that it is not made anew (and its memory scattered over
// the heap) on every scrape; not what a large answer read whole needed.
constexpr size_t kIdleParserCapacity = size_t{2} << 20;

}  // namespace

struct AnswerReader::Impl {
  sj::parser parser;
  Scratch scratch;
  size_t window = kDefaultWindow;
  uint64_t windows = 0;
  ListStream<ZoneEntry> zones;
  ListStream<VirtualMachineEntry> machines;
  ListStream<CapacityEntry> capacities;
  ListStream<StoragePoolEntry> pools;

  template <class Entry>
  ListStream<Entry>& Stream() {
    if constexpr (std::is_same_v<Entry, ZoneEntry>) {
      return zones;
    } else if constexpr (std::is_same_v<Entry, VirtualMachineEntry>) {
      return machines;
    } else if constexpr (std::is_same_v<Entry, CapacityEntry>) {
      return capacities;
    } else {
      return pools;
    }
  }

  // Buffers sized for one large answer go back to the system rather than
  // sit idle until the next scrape.
  void Trim(size_t keep = kKeptParserCapacity) {
    if (parser.capacity() > keep) parser = sj::parser();
  }
};

AnswerReader::AnswerReader() : impl_(std::make_unique<Impl>()) {}
AnswerReader::~AnswerReader() = default;

void AnswerReader::Drop() {
  impl_->zones.Release();
  impl_->machines.Release();
  impl_->capacities.Release();
  impl_->pools.Release();
  impl_->Trim(kIdleParserCapacity);
}

uint64_t AnswerReader::windows() const { return impl_->windows; }
void AnswerReader::set_window(size_t bytes) {
  impl_->window = std::max<size_t>(bytes, 1);
}

template <class Entry>
common::Status AnswerReader::Feed(int status, AnswerBuffer& body,
                                  const EntrySink<Entry>& sink) {
  Impl& im = *impl_;
  ListStream<Entry>& stream = im.Stream<Entry>();
  if (status != 200) {
    stream.Reset();
    // An error record is a few hundred bytes; a redirect's body is dropped.
    if (body.size() > kMaxWholeBytes)
      return common::Error(WholeTooLarge("an error answer"));
    return {};
  }
  return stream.Feed(body, {im.parser, im.scratch, im.window, &im.windows}, sink,
                     /*earlier=*/nullptr, /*compact=*/true);
}

template <class Entry>
common::Result<PageInfo> AnswerReader::Read(int status, AnswerBuffer& body,
                                            const EntrySink<Entry>& sink,
                                            const PageFingerprints* earlier) {
  Impl& im = *impl_;
  ListStream<Entry>& stream = im.Stream<Entry>();
  const WindowTools tools{im.parser, im.scratch, im.window, &im.windows};
  std::optional<common::Result<PageInfo>> r;
  if (status == 200) {
    common::Status fed;
    if (stream.Feeding(body)) {
      // Bytes appended since the last feeding, if any, are read as well.
      fed = stream.Feed(body, tools, sink, /*earlier=*/nullptr, /*compact=*/true);
    } else {
      stream.Reset();
      if (body.size() >= kWindowsFrom * im.window) {
        fed = stream.Feed(body, tools, sink, earlier, /*compact=*/false);
      }
    }
    // An entry past its bound fails the answer, however it was read.
    r = fed.ok() ? stream.Finish(body, tools, sink, earlier)
                 : common::Result<PageInfo>(fed.error());
  } else {
    Walk<Entry> walk(im.scratch, &sink, earlier, 0);
    r = ReadAnswer(im.parser, status, body, walk, /*repair=*/true);
  }
  stream.Reset();
  im.Trim();
  return std::move(*r);
}

#define TOVO_INSTANTIATE_FOLD(Entry)                                         \
  template common::Result<PageInfo> AnswerReader::Read<Entry>(               \
      int, AnswerBuffer&, const EntrySink<Entry>&, const PageFingerprints*); \
  template common::Status AnswerReader::Feed<Entry>(int, AnswerBuffer&,      \
                                                    const EntrySink<Entry>&);

TOVO_INSTANTIATE_FOLD(ZoneEntry)
TOVO_INSTANTIATE_FOLD(VirtualMachineEntry)
TOVO_INSTANTIATE_FOLD(CapacityEntry)
TOVO_INSTANTIATE_FOLD(StoragePoolEntry)

#undef TOVO_INSTANTIATE_FOLD
}  // namespace tovo_mg::tovo
