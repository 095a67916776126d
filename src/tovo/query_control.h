#pragma once

// What a scrape tells the manager queries, and what they tell it back while
// they run: the lower layers never log, so the collector learns from these
// what to write.

#include <cstdint>
#include <functional>
#include <string_view>

namespace tovo {

// Made by the caller for one query; the query calls it from the caller's
// thread only.
struct QueryControl {
  // True once nobody waits for the result any more: the query then sends no
  // further request, drops those in flight and fails.
  std::function<bool()> abandoned;
  // Told the command and the page the query waits for whenever that
  // changes: page 1 is the first request, later pages only come with a
  // paged answer.
  std::function<void(std::string_view command, int page)> progress;
  // Told each capacity entry whose percentage cannot be read (the entry is
  // left out, as its record stays what it was): zone id, type code, the
  // text as sent.
  std::function<void(std::string_view zoneid, int64_t type, std::string_view text)>
      unreadable_percent;
};

}  // namespace tovo
