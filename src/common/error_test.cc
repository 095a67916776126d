#include "common/error.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace tovo_mg::common {
namespace {

// A Status that converted to bool would read true on failure, the opposite
// of a Result; checks go through ok() alone.
static_assert(!std::is_constructible_v<bool, Status>);
static_assert(!std::is_convertible_v<Status, bool>);

TEST(StatusTest, SuccessAndFailureReadLikeResult) {
  struct Case {
    const char* name;
    Status status;
    Result<int> result;
    const char* text;  // null: success
  };
  const Case cases[] = {
      {"default", Status(), 1, nullptr},
      {"Ok", Status::Ok(), 1, nullptr},
      {"empty braces", {}, 1, nullptr},
      {"error", Error("broken"), Error("broken"), "broken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Status& st : {c.status, c.result.status()}) {
      ASSERT_EQ(st.ok(), c.text == nullptr);
      EXPECT_EQ(st.ok(), c.result.ok());
      if (!st.ok()) {
        EXPECT_EQ(st.error().text(), c.text);
      }
    }
  }
}

TEST(StatusTest, KeepsTheCauseOfItsError) {
  const Status st = Error::Wrap("reading: ", Error("gone"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "reading: gone");
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->text(), "gone");
}

// An error built around a cause takes the cause's kind unless told another,
// through every layer that wraps it, so a caller far up can still decide on
// it; the texts are the same either way.
TEST(ErrorTest, WrappingKeepsTheKindUnlessToldAnother) {
  const Error cancelled("dropped", ErrorKind::kCancelled);
  struct Case {
    const char* name;
    Error error;
    ErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {"plain", Error("broken"), ErrorKind::kOther, "broken"},
      {"made with a kind", cancelled, ErrorKind::kCancelled, "dropped"},
      {"wrapped", Error::Wrap("a: ", cancelled), ErrorKind::kCancelled, "a: dropped"},
      {"wrapped twice", Error::Wrap("b: ", Error::Wrap("a: ", cancelled)),
       ErrorKind::kCancelled, "b: a: dropped"},
      {"around a cause", Error("other words", cancelled), ErrorKind::kCancelled,
       "other words"},
      {"wrapped as another kind", Error::Wrap("a: ", cancelled, ErrorKind::kRefused),
       ErrorKind::kRefused, "a: dropped"},
      {"around a cause as another kind", Error("x", cancelled, ErrorKind::kOther),
       ErrorKind::kOther, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.text(), c.text);
    const Status st = c.error;
    EXPECT_EQ(st.error().kind(), c.kind);
  }
}

}  // namespace
}  // namespace tovo_mg::common
