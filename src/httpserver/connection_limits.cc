/*
 * Keeps the counts behind the server's limits: places for peers off the allow list, bytes held for
 * unfinished requests, and open connections. What was counted is given back by destroying a
 * ticket, asking for a smaller share or leaving the table. The table moves a connection's entry
 * between an idle and a busy list, so the front of the idle list is the next to evict. The cap is
 * worked out from the open-file limit.
 */
#include "httpserver/connection_limits.h"

#include <dirent.h>
#include <sys/resource.h>

#include "httpserver/worker_pool.h"

namespace tovo_mg::httpserver {

std::shared_ptr<void> OutsiderCount::Take(const std::string& host) {
  std::lock_guard lock(mu_);
  int& n = per_host_[host];
  if (n >= kOutsiderConnectionsPerAddress || total_ >= kOutsiderConnections) {
    // The lookup above inserts a zero count for a new host; dropping it keeps refused hosts from
    // growing the map.
    if (n == 0) per_host_.erase(host);
    return nullptr;
  }
  ++n;
  ++total_;
  // The pointer only has to be non-null; the deleter, which ignores it, is what returns the place.
  return std::shared_ptr<void>(this, [this, host](void*) { Give(host); });
}

void OutsiderCount::Give(const std::string& host) {
  std::lock_guard lock(mu_);
  --total_;
  if (auto it = per_host_.find(host); it != per_host_.end() && --it->second == 0) {
    per_host_.erase(it);
  }
}

bool UnfinishedBytes::Hold(size_t* held, size_t want) {
  if (want <= *held) {
    total_.fetch_sub(*held - want);
    *held = want;
    return true;
  }
  const size_t more = want - *held;
  size_t total = total_.load();
  // A failed exchange reloads `total`, so the limit is checked again against what other
  // connections took meanwhile.
  do {
    if (total + more > limit_) return false;
  } while (!total_.compare_exchange_weak(total, total + more));
  *held = want;
  return true;
}

void ConnectionTable::SetCap(size_t cap) {
  std::lock_guard lock(mu_);
  cap_ = cap;
}

size_t ConnectionTable::cap() const {
  std::lock_guard lock(mu_);
  return cap_;
}

bool ConnectionTable::Join(std::weak_ptr<Evictable> who, Place* place) {
  std::shared_ptr<Evictable> evicted;
  {
    std::lock_guard lock(mu_);
    if (idle_.size() + busy_.size() >= cap_) {
      evicted = TakeOldestIdle();
      // No one to evict can still mean room, as TakeOldestIdle also drops entries whose connection
      // is gone.
      if (!evicted && idle_.size() + busy_.size() >= cap_) return false;
    }
    place->it = idle_.insert(idle_.end(), Entry{std::move(who), place});
    place->open = true;
    place->busy = false;
  }
  if (evicted) evicted->Evict();
  return true;
}

bool ConnectionTable::EvictOldest() {
  std::shared_ptr<Evictable> evicted;
  {
    std::lock_guard lock(mu_);
    evicted = TakeOldestIdle();
  }
  if (!evicted) return false;
  evicted->Evict();
  return true;
}

bool ConnectionTable::Busy(Place* place) {
  std::lock_guard lock(mu_);
  if (!place->open) return false;
  // Splicing keeps place->it valid, so the same iterator serves whichever list holds the entry.
  if (!place->busy) busy_.splice(busy_.end(), idle_, place->it);
  place->busy = true;
  return true;
}

void ConnectionTable::Idle(Place* place) {
  std::lock_guard lock(mu_);
  if (!place->open || !place->busy) return;
  idle_.splice(idle_.end(), busy_, place->it);
  place->busy = false;
}

void ConnectionTable::Leave(Place* place) {
  std::lock_guard lock(mu_);
  if (!place->open) return;
  (place->busy ? busy_ : idle_).erase(place->it);
  place->open = false;
}

std::shared_ptr<Evictable> ConnectionTable::TakeOldestIdle() {
  while (!idle_.empty()) {
    Entry e = std::move(idle_.front());
    idle_.pop_front();
    // From here Busy on this place returns false and Leave does nothing, so the removed entry is
    // not touched again.
    e.place->open = false;
    if (auto who = e.who.lock()) return who;
  }
  return nullptr;
}

size_t ConnectionCap(std::optional<size_t> file_limit, size_t open_at_start,
                     size_t reserved_descriptors, unsigned io_threads) {
  if (!file_limit) return std::numeric_limits<size_t>::max();
  const size_t reserve =
      open_at_start + reserved_descriptors +
      kPageDescriptorsPerThread * (WorkerPool::kSharedMaxThreads + io_threads) +
      kSpareDescriptors;
  // Comparing first avoids unsigned wraparound: a limit of 16 with a reserve of 50 gives 1, not a
  // huge cap.
  return *file_limit > reserve ? *file_limit - reserve : 1;
}

size_t ProcessConnectionCap(size_t reserved_descriptors, unsigned io_threads) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
    return ConnectionCap(std::nullopt, 0, reserved_descriptors, io_threads);
  }
  return ConnectionCap(static_cast<size_t>(files.rlim_cur), OpenDescriptors(),
                       reserved_descriptors, io_threads);
}

size_t OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return kAssumedOpenAtStart;
  size_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n > 0 ? n - 1 : 0;  // not the listing's own
}

}  // namespace tovo_mg::httpserver
