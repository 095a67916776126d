/*
 * Runs TimeoutHandler around small inner handlers and checks what the client would get: their
 * answer, a 503 at the limit or from a full pool, or a 500 after an exception. With a
 * WaitingResponse the answer is deferred, so a case calls Wait before it reads the status, body or
 * headers. Promises hold an inner handler back where the order of events matters.
 */
#include "httpserver/timeout.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "httpserver/testing/waiting_response.h"

namespace httpserver {
namespace {

using std::chrono::milliseconds;
using testing::WaitingResponse;

TEST(TimeoutHandlerTest, PassesAFinishedAnswerThrough) {
  auto h = TimeoutHandler(
      [](ResponseWriter& w, const Request&) {
        w.Header().Set("Content-Type", "text/plain");
        w.WriteHeader(201);
        w.Write("done");
      },
      milliseconds(5000), "late\n");
  WaitingResponse w;
  h(w, Request());
  ASSERT_TRUE(w.deferred());
  w.Wait();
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
        const bool abandoned = r.stop.stop_requested();
        seen.set_value({abandoned, w.Write("too late")});
      },
      milliseconds(50), "Exceeded configured timeout of 50ms.\n");
  WaitingResponse w;
  h(w, Request());
  w.Wait();
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body(), "Exceeded configured timeout of 50ms.\n");
  // The 503 has been taken over by now, so the limit has surely passed before the inner handler
  // goes on; released earlier, it could still finish in time.
  release.set_value();
  auto [abandoned, accepted] = seen.get_future().get();
  EXPECT_TRUE(abandoned);
  EXPECT_FALSE(accepted);
}

TEST(TimeoutHandlerTest, AThrowingHandlerGetsThePlain500) {
  auto h = TimeoutHandler(
      [](ResponseWriter& w, const Request&) {
        // This text is only buffered, so the failure can still replace it with the 500 reply.
        w.Write("half an answer");
        throw std::runtime_error("boom\nsecond line");
      },
      milliseconds(5000), "late\n");
  WaitingResponse w;
  h(w, Request());
  w.Wait();
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "Internal Server Error\n");
  EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff");
}

// A full pool answers 503 at once instead of queueing behind slow scrapes,
// and a freed thread serves the next request.
TEST(TimeoutHandlerTest, AFullPoolAnswers503AtOnce) {
  // The first request holds the one thread until the release, so the second finds none to spare.
  WorkerPool pool(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  auto h = TimeoutHandler(
      [&](ResponseWriter& w, const Request&) {
        released.wait();
        w.Write("ok");
      },
      milliseconds(60000), "late\n", pool);
  WaitingResponse first, second;
  h(first, Request());
  h(second, Request());
  second.Wait();
  EXPECT_EQ(second.status(), 503);
  EXPECT_EQ(second.body(), "Service Unavailable: every worker is busy\n");
  release.set_value();
  first.Wait();
  EXPECT_EQ(first.body(), "ok");
  // The worker turns idle just after it answered.
  int status = 0;
  // Until the worker is idle a new request may still get 503, so up to 500 tries are made, 2 ms
  // apart: about a second of sleep.
  for (int i = 0; i < 500 && status != 200; ++i) {
    WaitingResponse third;
    h(third, Request());
    third.Wait();
    status = third.status();
    if (status != 200) std::this_thread::sleep_for(milliseconds(2));
  }
  EXPECT_EQ(status, 200);
}

TEST(TimeoutHandlerTest, AWriterThatCannotWaitRunsTheHandlerInline) {
  auto h = TimeoutHandler([](ResponseWriter& w, const Request&) { w.Write("x"); },
                          milliseconds(5000), "late\n");
  BufferedResponse w;
  h(w, Request());
  // No Wait is needed: the handler has run on this thread before h returned.
  EXPECT_EQ(w.body(), "x");
}

}  // namespace
}  // namespace httpserver
