#include "httpserver/timeout.h"

#include <gtest/gtest.h>

#include <future>

#include "httpserver/buffered_response.h"

namespace httpserver {
namespace {

using std::chrono::milliseconds;

TEST(TimeoutHandlerTest, PassesAFinishedAnswerThrough) {
  auto h = TimeoutHandler(
      [](ResponseWriter& w, const Request&) {
        w.Header().Set("Content-Type", "text/plain");
        w.WriteHeader(201);
        w.Write("done");
      },
      milliseconds(5000), "late\n");
  BufferedResponse w;
  h(w, Request());
  EXPECT_EQ(w.status(), 201);
  EXPECT_EQ(w.body(), "done");
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain");
}

TEST(TimeoutHandlerTest, AnswersAtTheLimitAndAbandonsTheRest) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<std::pair<bool, bool>> seen;  // (abandoned, write accepted)
  auto h = TimeoutHandler(
      [&](ResponseWriter& w, const Request& r) {
        released.wait();
        const bool abandoned = r.Abandoned();
        seen.set_value({abandoned, w.Write("too late")});
      },
      milliseconds(50), "Exceeded configured timeout of 50ms.\n");
  BufferedResponse w;
  h(w, Request());
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body(), "Exceeded configured timeout of 50ms.\n");
  release.set_value();
  auto [abandoned, accepted] = seen.get_future().get();
  EXPECT_TRUE(abandoned);
  EXPECT_FALSE(accepted);
}

}  // namespace
}  // namespace httpserver
