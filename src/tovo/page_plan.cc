/*
 * Decides which pages of one list to ask for and when the list has ended. NextRequest hands out
 * page numbers ahead of the reading position; Take then books each answer in page order, which
 * moves that position and may raise the expected page count, so more requests open up. Once ended_
 * is set, nothing more is asked.
 */
#include "tovo/page_plan.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace tovo_mg::tovo {

std::optional<int> PagePlan::NextRequest() {
  if (ended_) return std::nullopt;
  const int room = next_read_ <= 2 ? 1 : static_cast<int>(kMaxInFlight);
  // The last condition lets a list go past its expected pages, one at a time: with a count of 1000
  // and pages of 500 and 400 entries, page 3 is still asked.
  if (next_request_ < next_read_ + room && next_request_ <= kMaxPages &&
      (next_request_ <= expected_pages_ || next_request_ == next_read_)) {
    return next_request_++;
  }
  return std::nullopt;
}

PagePlan::Step PagePlan::End() {
  ended_ = true;
  const bool short_of_count =
      shape_.largest_count > 0 &&
      shape_.entries < static_cast<uint64_t>(shape_.largest_count);
  // At 500 a page, a count going from 1000 to 1500 passes, but one going to 1501 does not.
  const bool count_moved =
      static_cast<uint64_t>(shape_.largest_count - shape_.smallest_count) > page_size_;
  return short_of_count || count_moved || shape_.repeated_page != 0 ? Step::kInconsistent
                                                                    : Step::kComplete;
}

common::Result<PagePlan::Step> PagePlan::Take(const PageInfo& page) {
  if (page.repeated) {
    shape_.repeated_page = next_read_;
    return End();
  }
  if (page.first_entry != 0) read_pages_.insert(page.first_entry);
  if (next_read_ == 1) page_size_ = page.entries;
  shape_.pages = next_read_;
  shape_.entries += page.entries - std::min<uint64_t>(page.repeats, page.entries);
  shape_.largest_count =
      next_read_ == 1 ? page.count : std::max(shape_.largest_count, page.count);
  shape_.smallest_count =
      next_read_ == 1 ? page.count : std::min(shape_.smallest_count, page.count);
  if (page.entries == 0 || page.count <= 0 ||
      shape_.entries >= static_cast<uint64_t>(page.count)) {
    return End();
  }
  // A count that keeps promising more: the pages asked are the budget.
  if (next_read_ >= kMaxPages) {
    ended_ = true;
    return common::Error(
        "the list was not complete after " + std::to_string(kMaxPages) +
        " pages (the budget of one list): " + std::to_string(shape_.entries) +
        " entries of its count of " + std::to_string(page.count));
  }
  // Rounds up: 1501 entries at 500 a page make 4 pages. The divisor is not zero, since an empty
  // first page has ended the list above.
  const uint64_t promised =
      (static_cast<uint64_t>(page.count) + page_size_ - 1) / page_size_;
  if (promised > static_cast<uint64_t>(kMaxPages)) {
    ended_ = true;
    return common::Error("the answer's count of " + std::to_string(page.count) +
                         " entries at " + std::to_string(page_size_) +
                         " a page means more than " + std::to_string(kMaxPages) +
                         " pages (the budget of one list)");
  }
  // Never lowered, even when a later answer's count shrinks.
  expected_pages_ = static_cast<int>(std::min<uint64_t>(
      std::max<uint64_t>(promised, static_cast<uint64_t>(expected_pages_)), kMaxPages));
  ++next_read_;
  return Step::kMore;
}

}  // namespace tovo_mg::tovo
