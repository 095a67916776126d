#pragma once

// The pages of one list: which to ask for and when, and what the list is
// once each page was read. The API client (api_client.h) sends the requests
// and reads the answers; this decides, without requests or a clock, so that
// every order and ending of a list can be tried on its own.

#include <cstddef>
#include <optional>

#include "common/error.h"
#include "tovo/answer.h"
#include "tovo/query_control.h"

namespace tovo_mg::tovo {

// A list starts with page 1 alone. A manager that ignores paging answers
// every page with the whole list, so page 2 is asked alone too: such a
// manager sees one request more and no others. From page 3 on, up to
// kMaxInFlight pages are asked side by side, never more than kMaxInFlight
// pages ahead of the first one not yet read, so that pages waiting behind a
// slow one stay as few as the requests in flight. Past the pages the count
// promised, one page at a time is asked: the next one to be read.
//
// Pages are read in page order (Take), whatever order they arrive in. The
// list is complete once its count of entries is in, a page comes back
// empty, or an answer has no count; it ends inconsistent (see ListShape)
// when it ends with fewer entries than its largest count, on a page that
// repeats an earlier one, or with a count that moved by more than a page.
// A list whose count foretells, or that still lacks entries after,
// kMaxPages pages fails naming that budget.
//
// Owned by the one list it plans; not thread-safe.
class PagePlan {
 public:
  // What a list is once a page was read.
  enum class Step {
    kMore,          // pages remain to be read
    kComplete,      // the list ended as its pages said it would
    kInconsistent,  // the list ended, but not as its pages said (shape())
  };

  // The page to ask for now (from 1), counted as asked from here on; nullopt
  // once no more may be asked until the next page is read, and once the
  // list ended.
  std::optional<int> NextRequest();

  // The page to be read next: the first one not yet read.
  int next_read() const { return next_read_; }
  // Entries of the first page: the "pagesize" the pages after it are asked
  // with. Zero until page 1 was read.
  size_t page_size() const { return page_size_; }
  // The first entries of the pages read, for the reader to tell whether a
  // page repeats one of them.
  const PageFingerprints& read_pages() const { return read_pages_; }

  // Takes what page next_read() held, as the reader read it against
  // read_pages(). Entries that repeat earlier ones (page.repeats) do not count
  // towards the list's count. Fails with a text that names the budget once the list
  // passes kMaxPages pages. A page that repeats an earlier one ends the list without
  // being counted.
  common::Result<Step> Take(const PageInfo& page);

  // What the pages told so far; for a list that ended inconsistent, the
  // report of it.
  const ListShape& shape() const { return shape_; }

 private:
  Step End();

  PageFingerprints read_pages_;
  ListShape shape_;
  size_t page_size_ = 0;
  int expected_pages_ = 1;  // from the count and the first page's size
  int next_request_ = 1;
  int next_read_ = 1;
  bool ended_ = false;
};

}  // namespace tovo_mg::tovo
