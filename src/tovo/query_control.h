#pragma once

// What a scrape tells the manager queries (its stop token and budget), and
// what they tell it back while they run (the page waited for). What they
// read but could not use goes into the inventory (inventory.h).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string_view>

namespace tovo_mg::tovo {

// Requests of one list in flight at once: enough side by side that a stock
// manager's slow pages of a large cloud arrive within a scrape's default
// limit (docs/performance-manager.md), few enough that the manager never
// sees a crowd from one scrape.
inline constexpr size_t kMaxInFlight = 8;

// The budgets of one collection (the four queries of a scrape, shared by
// every scrape that waits for it). A manager, or whatever stands between it
// and the exporter, can send anything; past a budget the query fails with a
// text that names it, so the scrape gets 502 instead of the process growing.
//
// Decoded answer bytes of all the collection's answers together: the largest
// real collection (100,000 machines in one piece) is about 250 MB.
inline constexpr size_t kMaxCollectionAnswerBytes = size_t{1} << 30;
// A label value (zone name, storage pool path): real ones are a few dozen
// bytes; a sample carries its labels into every answer and the log.
inline constexpr size_t kMaxLabelBytes = 4096;
// Zones of one manager: real clouds have a handful to a few dozen.
inline constexpr size_t kMaxZones = 10'000;
// Pages of one list, as its count foretells: 2,000 pages of 500 entries are
// a million machines, ten times the largest cloud served.
inline constexpr int kMaxPages = 2'000;

// What the queries of one collection have taken so far. Shared by the
// collection's transfers; thread-safe.
struct CollectionBudget {
  std::atomic<size_t> answer_bytes{0};
};

// What a paged list held, as the pages told it: handed back when the list
// ended inconsistent (a cloud that changed while it was listed, or a
// manager that pages wrongly). The entries stay counted as read.
struct ListShape {
  int pages = 0;              // pages folded
  uint64_t entries = 0;       // distinct entries handed over
  int64_t largest_count = 0;  // of the pages' "count" members
  int64_t smallest_count = 0;
  int repeated_page = 0;  // a page that repeated an earlier one; 0: none
};

// Made by the caller for one collection; the queries call its functions from
// the caller's thread only.
struct QueryControl {
  // Stopped once nobody waits for the result any more: the query then sends
  // no further request, drops those in flight (within moments, also while a
  // body is being read or inflated) and fails.
  std::stop_token stop;
  // Shared by the collection's queries; null: only the per-answer bound.
  CollectionBudget* budget = nullptr;
  // Told the command and the page the query waits for whenever that
  // changes: page 1 is the first request, later pages only come with a
  // paged answer.
  std::function<void(std::string_view command, int page)> progress;
};

}  // namespace tovo_mg::tovo
