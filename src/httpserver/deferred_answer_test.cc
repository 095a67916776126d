#include "httpserver/deferred_answer.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "httpserver/buffered_response.h"

namespace tovo_mg::httpserver {
namespace {

// The promise's strand is the test's own thread: run() does what was posted
// and what is due, and a timer of no delay is due at once.
class DeferredAnswerTest : public ::testing::Test {
 protected:
  std::shared_ptr<DeferredAnswer> NewAnswer() {
    return std::make_shared<DeferredAnswer>(
        ioc_.get_executor(), [this](BufferedResponse& a) { sent_.push_back(a.body()); });
  }
  void Run() {
    ioc_.restart();
    ioc_.run();
  }
  static BufferedResponse Body(std::string text) {
    BufferedResponse a;
    a.Write(text);
    return a;
  }

  boost::asio::io_context ioc_;
  std::vector<std::string> sent_;
};

// Each step: 'A' answers (with the step's number), 'W' asks to be told of a
// hang-up, 'G' is the hang-up, 'T' sets a timer of no delay, 'R' runs what
// is due on the strand.
TEST_F(DeferredAnswerTest, OnlyTheFirstEndCounts) {
  struct Case {
    std::string name, steps;
    std::vector<std::string> sent;
    std::vector<bool> accepted;  // of each 'A'
    int gone, fired;
  };
  const std::vector<Case> cases = {
      {"answered twice", "ARAR", {"0"}, {true, false}, 0, 0},
      {"gone, then answered", "WRGRAR", {}, {false}, 1, 0},
      {"told after it went", "GRWR", {}, {}, 1, 0},
      {"answered, then gone", "WRARGR", {"2"}, {true}, 0, 0},
      {"the timer fires", "TR", {}, {}, 0, 1},
      {"answered before its timer", "TAR", {"1"}, {true}, 0, 0},
      {"gone before its timer", "TWGR", {}, {}, 1, 0},
      {"the timer, then the answer", "TRAR", {"2"}, {true}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent_.clear();
    auto answer = NewAnswer();
    std::vector<bool> accepted;
    int gone = 0, fired = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      switch (c.steps[i]) {
        case 'A':
          accepted.push_back(answer->Answer(Body(std::to_string(i))));
          break;
        case 'W':
          answer->WhenGone([&gone] { ++gone; });
          break;
        case 'G':
          answer->Gone();
          break;
        case 'T':
          answer->After(std::chrono::milliseconds(0), [&fired] { ++fired; });
          break;
        case 'R':
          Run();
          break;
      }
    }
    EXPECT_EQ(sent_, c.sent);
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(gone, c.gone);
    EXPECT_EQ(fired, c.fired);
  }
}

// The hang-up closure may hold what holds the promise (the handler's
// collection does): once the answer went out it must be let go, or the two
// would keep each other for ever.
TEST_F(DeferredAnswerTest, AnsweringDropsTheHangUpClosure) {
  auto answer = NewAnswer();
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> watched = held;
  answer->WhenGone([kept = std::move(held)] { (void)kept; });
  Run();
  EXPECT_FALSE(watched.expired());
  ASSERT_TRUE(answer->Answer(Body("x")));
  Run();
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace tovo_mg::httpserver
