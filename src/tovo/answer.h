#pragma once

// Reading the manager's answers: the public reader. Its parts live in
// tovo/answer/, in tovo::answer::internal, for the reader alone to use.
//
// An answer passes up through the manager client's layers:
//   transport (transport.h)       GETs over libcurl, several side by side,
//                                 redirects, proxies and time limits; a body
//                                 goes into an AnswerBuffer (answer/buffer.h)
//                                 as it arrives.
//   API client (api_client.h)     signs a list command, asks for its pages
//                                 as its page plan (page_plan.h) says and
//                                 hands each body to a reader, page by
//                                 page in order.
//   answer reader (this header)   unwraps the answer, decodes the list or
//                                 the error record and hands the entries
//                                 over: whole (answer/whole.h), or for a
//                                 large list in windows while it arrives
//                                 (answer/windows.h), each window's entries
//                                 handed over and its bytes dropped as soon
//                                 as it is read; both decode members with
//                                 answer/members.h.
//   fold (zone_fold.h)            files the entries one at a time into
//                                 records per zone.
//   zone queries (tovo.h)         the four queries the collector runs.
//
// The reader works on a byte buffer alone (no sockets), so tests and
// benchmarks call it directly.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "common/error.h"
#include "tovo/answer/buffer.h"
#include "tovo/entries.h"

namespace tovo_mg::tovo {
namespace testing {
struct AnswerReaderPeer;
}  // namespace testing

// First-entry fingerprints of the pages already read.
using PageFingerprints = std::unordered_set<uint64_t>;

// What one answer held besides its entries.
struct PageInfo {
  int64_t count = 0;         // the answer's "count" member
  size_t entries = 0;        // elements of its list
  uint64_t first_entry = 0;  // fingerprint of the first entry's text; 0: none
  // The first entry's fingerprint was among those passed in: the page repeats
  // one already read (a manager that ignores paging) and none of its entries
  // were handed over.
  bool repeated = false;
  // Entries of the page that the caller found to repeat earlier entries of
  // the list (the same machine id): the list's distinct entries leave them
  // out. Set by the API client, not the reader.
  uint64_t repeats = 0;
};

// Takes a list's entries one at a time, in the answer's order. Where
// `ahead` is set, each entry read in a window is also shown to it a few
// entries before it is taken (kEntriesAhead), so that the taker can start
// fetching what it will look the entry up in; `ahead` may only look.
template <class Entry>
class EntrySink : public std::function<void(const Entry&)> {
 public:
  using std::function<void(const Entry&)>::function;
  std::function<void(const Entry&)> ahead;
};
inline constexpr size_t kEntriesAhead = 8;

// Reads answers with one JSON parser whose buffers stay allocated between
// answers of ordinary size (its first use allocates for the size of the
// answer). Owned by one caller at a time; not thread-safe.
//
// A large list answer is read in windows: the entries are taken a window of
// about window() bytes at a time, each window parsed as a document of its own
// ("[" entries "]", written in place over the separators around it and put
// back afterwards), so the parser's index never covers more than a window and
// the entries are read while they are still in the cache. A window's entries
// are handed over once it is read; an answer fed while it arrives then drops
// their bytes, so its memory stays within a few windows however large it is.
// The answer's head and the rest after the last window are read last as one
// document (the head, then the rest), which checks everything outside the
// windows and names every fault as reading the whole answer in one piece
// would: the entries, page facts and error texts are the same either way.
class AnswerReader {
 public:
  AnswerReader();
  ~AnswerReader();
  AnswerReader(const AnswerReader&) = delete;
  AnswerReader& operator=(const AnswerReader&) = delete;

  // Reads the answer of a list command that came with HTTP status `status`.
  // The body is unwrapped first, whatever the status. With status 200 the
  // unwrapped object is decoded as a list answer and each entry of its list
  // member goes to `sink` in order; with any other status it is decoded as the
  // error record and the result is the manager's error. Every error is
  // returned whole: if it comes after some entries were handed over, the
  // caller drops what it folded. Bytes that are not valid UTF-8 are read as
  // U+FFFD each; a body read whole in one piece then holds the repaired bytes.
  // Entry is one of ZoneEntry, VirtualMachineEntry, CapacityEntry and
  // StoragePoolEntry. A body fed to Feed<Entry> as it arrived is finished from
  // where the feeding left it; a body of two windows or more that was not fed
  // is read in windows here and left as it was given.
  template <class Entry>
  common::Result<PageInfo> Read(int status, AnswerBuffer& body,
                                const EntrySink<Entry>& sink,
                                const PageFingerprints* earlier = nullptr);

  // Reads the complete windows of a list answer while its body is still
  // arriving: called after each piece was appended to `body`, with the
  // answer's HTTP status. Hands the entries of each window read to `sink`
  // and removes their bytes from `body`, which from then on holds only the
  // answer's head and what is not read yet; Read<Entry> on the same body,
  // with the same sink, finishes the answer. Only the first page of a list
  // may be fed: nothing read before it can make it a repeated page. Other
  // statuses, and a body that does not start like a list answer, are left
  // whole to Read. Fails once an entry of the list passes kMaxEntryBytes
  // (answer/windows.h): the answer can only fail then, and the rest of it
  // need not be received; Read fails with the same text.
  template <class Entry>
  common::Status Feed(int status, AnswerBuffer& body, const EntrySink<Entry>& sink);

  // Drops what feeding kept of an answer that will not be read (its
  // transfer failed), and buffers grown beyond what small answers need:
  // called when a list is done, so little is held between scrapes.
  void Drop();

 private:
  friend struct testing::AnswerReaderPeer;
  // The smallest window, in bytes: 256 KiB; tests use tiny windows to read
  // every answer both ways.
  void set_window(size_t bytes);
  // Windows read since the reader was made.
  uint64_t windows() const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovo_mg::tovo
