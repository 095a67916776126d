#pragma once

// Reading one answer whole: the JSON reader indexes all of it at once, then
// the answer is unwrapped (the single member of the outer object, or the
// first element beside "count"), checked to be one complete document, and
// decoded as a list answer (status 200) or as the manager's error record.
// Bodies that are not valid UTF-8 are repaired first. This reading decides
// every answer and names every fault; the windowed reading only makes large
// answers cheaper and gives the same result.

#include <optional>
#include <string>
#include <string_view>

#include "tovo/answer/members.h"

namespace tovo_mg::tovo::answer::internal {

// The text of an answer whose repaired copy, or the copy of its parts read
// last, cannot be had: the answer fails rather than the process.
inline constexpr std::string_view kCopyFailure =
    "the answer could not be copied: out of memory";

// The text for an answer that does not even start like JSON (a proxy's HTML
// page, say); nothing for one that does.
std::optional<Failure> StartFailure(std::string_view body);

// The text for an answer that holds nothing to unwrap, with the body (its
// first few KiB) shown.
std::string UnwrapFailure(std::string_view body);

// Reads one whole answer. Without `repair` a body that is not valid UTF-8
// fails instead of being repaired.
template <class Entry>
common::Result<PageInfo> ReadAnswer(sj::parser& parser, int status, AnswerBuffer& body,
                                    Walk<Entry>& walk, bool repair) {
  if (std::optional<Failure> f = StartFailure(body.view())) {
    return common::Error(std::move(f->text));
  }
  sj::document doc;
  error_code e = parser.iterate(body.data(), body.size(), body.allocated()).get(doc);
  if (e == error_code::UTF8_ERROR && repair) {
    // The slow path, taken only for answers that need it.
    AnswerBuffer repaired;
    if (!repaired.Append(common::RepairUtf8(body.view()))) {
      return common::Error(std::string(kCopyFailure));
    }
    body = std::move(repaired);
    e = parser.iterate(body.data(), body.size(), body.allocated()).get(doc);
  }
  if (e) return common::Error(SyntaxFailure(e).text);

  sj::object root;
  if ((e = doc.get_object().get(root))) {
    if (e == error_code::INCORRECT_TYPE) {
      bool null = false;
      if (!doc.is_null().get(null) && null) {
        // A null answer has no member to take.
        return common::Error(UnwrapFailure(body.view()));
      }
      return common::Error("invalid JSON answer: the answer is not an object");
    }
    return common::Error(SyntaxFailure(e).text);
  }

  std::string scratch_key;
  ApiError api_error;
  bool seen_count = false;
  bool have_value = false;
  char chosen_kind = 0;      // first byte of the chosen member's value
  bool empty_array = false;  // the chosen member is an empty array
  std::string chosen_key;    // for error texts
  Outcome outcome;
  Outcome deferred;  // a failure inside the first element of an array

  for (auto member : root) {
    sj::field field;
    if ((e = std::move(member).get(field))) {
      return common::Error(SyntaxFailure(e).text);
    }
    std::string_view key;
    if ((e = KeyOf(field, &key, &scratch_key))) {
      return common::Error(SyntaxFailure(e).text);
    }
    if (key == "count") {
      seen_count = true;
      continue;
    }
    // The manager sends one member; of several, the first is taken.
    if (have_value) continue;
    have_value = true;
    chosen_key.assign(key);
    sj::value v = field.value();
    const std::string_view token = v.raw_json_token();
    chosen_kind = token.empty() ? 0 : token[0];
    // Beside "count" the member is a list whose first element is the answer.
    // Whether "count" is there may only show after this member, so an array
    // is read that way now and judged at the end.
    if (chosen_kind == '[') {
      sj::array arr;
      if ((e = v.get_array().get(arr))) {
        return common::Error(SyntaxFailure(e).text);
      }
      empty_array = true;
      for (auto element : arr) {
        sj::value first;
        if ((e = std::move(element).get(first))) {
          return common::Error(SyntaxFailure(e).text);
        }
        empty_array = false;
        outcome = status == 200 ? walk.List(first) : walk.Error(first, &api_error);
        break;  // the other elements are skipped by the walk to the end
      }
    } else {
      outcome = status == 200 ? walk.List(v) : walk.Error(v, &api_error);
    }
    if (outcome) {
      // Without "count" the array itself is the answer and the failure is
      // that; keep going to learn whether "count" follows.
      if (chosen_kind != '[' || seen_count) {
        return common::Error(std::move(outcome->text));
      }
      deferred = std::move(outcome);
      outcome.reset();
    }
  }

  // Only one complete document may be there: a cut answer or a second
  // document after the first is an error, even past the members read.
  const char* rest = nullptr;
  if ((e = doc.current_location().get(rest)) != error_code::OUT_OF_BOUNDS) {
    return common::Error("invalid JSON answer: unexpected content after the answer");
  }

  if (!have_value) {
    return common::Error(UnwrapFailure(body.view()));
  }
  if (seen_count && chosen_kind != '[') {
    return common::Error("cannot unwrap the answer: member \"" + chosen_key +
                         "\" beside \"count\" is " +
                         KindOf(std::string_view(&chosen_kind, 1)) + ", not an array");
  }
  if (seen_count && empty_array) {
    return common::Error("cannot unwrap the answer: member \"" + chosen_key +
                         "\" beside \"count\" is an empty array");
  }
  if (!seen_count && chosen_kind == '[') {
    return common::Error(
        "cannot decode the answer: the unwrapped answer is an array, not an "
        "object");
  }
  if (deferred) return common::Error(std::move(deferred->text));
  if (status != 200) return common::Error(ApiErrorText(api_error));
  // The manager's error inside a list answer with status 200 is still its
  // error: the entries read beside it are dropped with the list.
  if (walk.api_error_seen()) return common::Error(ApiErrorText(walk.api_error()));
  return walk.info();
}

}  // namespace tovo_mg::tovo::answer::internal
