#pragma once

// What bounds the server's connections, kept apart from sockets and timers:
// the limits one peer meets, the outsiders' places, the budget of unfinished
// requests, the table of open connections and its cap below the open-file
// limit.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tovo_mg::httpserver {

// What any one peer can make the server hold. The defaults are the
// service's, but for reserved_descriptors, which only the caller knows;
// tests shrink them to see them act.
struct ServerLimits {
  // A request must arrive whole (head and body) within this of its first
  // byte, and a new connection's first request within this of connecting;
  // past it the connection closes unanswered.
  std::chrono::milliseconds request_time = std::chrono::seconds(10);
  // A kept-alive connection closes after this without a new request.
  std::chrono::milliseconds idle_time = std::chrono::seconds(90);
  // An answer's write gives up, and the connection closes, when the client
  // has taken none of it for this long.
  std::chrono::milliseconds write_stall = std::chrono::seconds(60);
  // Bytes held over all connections for requests not yet read whole; a
  // connection whose bytes would pass it is answered 431 and closed.
  size_t unfinished_bytes = size_t{64} << 20;
  // Open connections at most; 0: the open-file limit less what the rest of
  // the process needs (those open when serving starts and
  // reserved_descriptors) and the server's own page files and spare. At the
  // cap a new connection takes the place of the one that has waited longest
  // with no request in progress.
  size_t max_connections = 0;
  // Descriptors the rest of the process may open beyond those open when
  // serving starts (its own clients, its log): kept back from the
  // connections under the open-file limit, so that a crowd of clients never
  // starves the work the server is there for.
  size_t reserved_descriptors = 0;
};

// Peers off the allow list only ever get a refusal, yet they could hold
// every descriptor and much memory with connections that never finish a
// request. They get few connections, a short time and one answer each.
inline constexpr int kOutsiderConnectionsPerAddress = 8;
inline constexpr int kOutsiderConnections = 256;

// A page file (root, refusal, bad gateway) is open while a thread answers
// with it: at most one per scrape worker and one per I/O thread.
inline constexpr size_t kPageDescriptorsPerThread = 1;
// Held open to take one connection's place when descriptors run out anyway
// (see Server::Impl::OutOfDescriptors).
inline constexpr size_t kSpareDescriptors = 1;
// When /proc cannot tell how many descriptors are open at start: standard
// streams, the poller and its wake-up, the listening sockets, the log file.
inline constexpr size_t kAssumedOpenAtStart = 16;

// Counts the open connections of peers off the allow list. Owned by the
// server's shared state; thread-safe.
class OutsiderCount {
 public:
  // A ticket for one more connection from `host`, or none when over the
  // limits. The ticket gives its place back when destroyed; the count must
  // outlive it.
  std::shared_ptr<void> Take(const std::string& host);

 private:
  void Give(const std::string& host);

  std::mutex mu_;
  std::unordered_map<std::string, int> per_host_;  // guarded by mu_
  int total_ = 0;                                  // guarded by mu_
};

// The bytes read buffers hold for requests not yet read whole, over all
// connections. Owned by the server's shared state; thread-safe.
class UnfinishedBytes {
 public:
  explicit UnfinishedBytes(size_t limit) : limit_(limit) {}
  // Moves one connection's share from `*held` to `want`; false, leaving the
  // share as it was, when growing it would pass the limit.
  bool Hold(size_t* held, size_t want);

 private:
  const size_t limit_;
  std::atomic<size_t> total_{0};
};

// A connection the table may close to make room for a new one. Owned by
// whoever owns the connection; Evict is thread-safe.
class Evictable {
 public:
  virtual ~Evictable() = default;
  // Closes the connection soon, from its own strand; callable from any
  // thread.
  virtual void Evict() = 0;
};

// The open connections, up to a cap: those with no request in progress in
// the order they became so, the others apart. Owned by the server's shared
// state; thread-safe (every Place is guarded by mu_ too). Evict is called
// with no lock held, so a connection may leave the table from it.
class ConnectionTable {
 public:
  struct Place;

 private:
  struct Entry {
    std::weak_ptr<Evictable> who;
    Place* place;
  };
  using List = std::list<Entry>;

 public:
  // One connection's place in the table. Owned by its connection.
  struct Place {
    List::iterator it;  // guarded by the table's mu_
    bool open = false;  // guarded by the table's mu_
    bool busy = false;  // guarded by the table's mu_
  };

  void SetCap(size_t cap);
  size_t cap() const;

  // Takes a place for a new connection, with no request in progress. A full
  // table makes room by closing the connection that has waited longest with
  // no request in progress; false when every place holds a request.
  bool Join(std::weak_ptr<Evictable> who, Place* place);

  // Closes the connection that has waited longest with no request in
  // progress; false when there is none.
  bool EvictOldest();

  // A request is in progress: the connection is not closed to make room.
  // False when it already was.
  bool Busy(Place* place);
  // The request is done; the connection waits for the next one.
  void Idle(Place* place);
  void Leave(Place* place);

 private:
  // Runs with mu_ held.
  std::shared_ptr<Evictable> TakeOldestIdle();

  mutable std::mutex mu_;
  List idle_;  // guarded by mu_; longest waiting first
  List busy_;  // guarded by mu_
  size_t cap_ = std::numeric_limits<size_t>::max();  // guarded by mu_
};

// The connection cap below the open-file limit `file_limit` (none: no cap),
// so that a crowd of clients never starves the rest of the process. What is
// kept back: the descriptors open at start, `reserved_descriptors` that the
// rest of the process may open later, a page file per thread that answers
// with one (every shared worker and `io_threads`), and the spare. Never
// below 1, so that the server still serves when the reserve takes it all.
size_t ConnectionCap(std::optional<size_t> file_limit, size_t open_at_start,
                     size_t reserved_descriptors, unsigned io_threads);

// The same for this process now: its open-file limit (none when unlimited
// or unknown) and the descriptors it has open.
size_t ProcessConnectionCap(size_t reserved_descriptors, unsigned io_threads);

// Descriptors open in this process now; kAssumedOpenAtStart when /proc
// cannot tell.
size_t OpenDescriptors();

}  // namespace tovo_mg::httpserver
