#include "platform/runtime/task.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <coroutine>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "testing/task_testing.h"

namespace tarvex::platform {
namespace {

// Something a task can wait for: it parks the waiting coroutine until `Fire` resumes it.
struct Event {
  std::coroutine_handle<> waiter;
  int value = 0;

  auto operator co_await() {
    struct Awaiter {
      Event& e;
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<> h) noexcept { e.waiter = h; }
      int await_resume() const noexcept { return e.value; }
    };
    return Awaiter{*this};
  }
  void Fire(int v) {
    value = v;
    std::exchange(waiter, {}).resume();
  }
};

Task<int> Constant(int v) { co_return v; }

Task<int> SumOfConstants(int n) {
  int sum = 0;
  for (int i = 1; i <= n; ++i) sum += co_await Constant(i);
  co_return sum;
}

Task<std::string> WaitThenSay(Event& e, std::string word) {
  int times = co_await e;
  std::string out;
  for (int i = 0; i < times; ++i) out += word;
  co_return out;
}

Task<std::string> Outer(Event& e) {
  std::string a = co_await WaitThenSay(e, "ab");
  co_return "[" + a + "]";
}

struct Done {
  int calls = 0;
  static void Call(void* self) { ++static_cast<Done*>(self)->calls; }
};

TEST(TaskTest, AChainThatNeverWaitsFinishesInStart) {
  Task<int> t = SumOfConstants(100);
  Done done;
  ASSERT_TRUE(t.Start(&Done::Call, &done));
  EXPECT_EQ(5050, t.Result());
  EXPECT_EQ(0, done.calls);  // the result was reported by Start, not by the callback
}

TEST(TaskTest, ALoopOverTasksThatNeverWaitRunsInConstantStack) {
  // A million rounds would need far more than a thread's stack if each finished task resumed
  // its awaiter one frame deeper.
  auto rounds = [](int n) -> Task<int> {
    int done = 0;
    for (int i = 0; i < n; ++i) done += co_await Constant(1);
    co_return done;
  };
  Task<int> t = rounds(1'000'000);
  ASSERT_TRUE(t.Start(nullptr, nullptr));
  EXPECT_EQ(1'000'000, t.Result());
}

TEST(TaskTest, AWaitingChainReportsThroughTheCallbackOnce) {
  Event e;
  Task<std::string> t = Outer(e);
  Done done;
  ASSERT_FALSE(t.Start(&Done::Call, &done));
  EXPECT_EQ(0, done.calls);
  ASSERT_TRUE(e.waiter);
  e.Fire(3);
  EXPECT_EQ(1, done.calls);
  EXPECT_EQ("[ababab]", t.Result());
}

TEST(TaskTest, CarriesMoveOnlyResultsAndVoid) {
  auto make = []() -> Task<std::unique_ptr<int>> { co_return std::make_unique<int>(7); };
  auto use = [&]() -> Task<void> {
    std::unique_ptr<int> p = co_await make();
    EXPECT_EQ(7, *p);
  };
  Task<void> t = use();
  EXPECT_TRUE(t.Start(nullptr, nullptr));
}

Task<int> ThrowAfterWait(Event& e) {
  const int times = co_await e;  // apart from the `if`: GCC 12 miscompiles a co_await in one
  if (times > 0) throw std::runtime_error("after the wait");
  co_return times;
}

TEST(TaskTest, AnExceptionReachesWhoeverTakesTheResult) {
  // At once, through an awaiting task, to `Result` of a void task.
  auto fail = []() -> Task<int> {
    throw std::runtime_error("at once");
    co_return 1;
  };
  auto caught = [&]() -> Task<std::string> {
    try {
      co_await fail();
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "nothing thrown";
  };
  Task<std::string> t = caught();
  ASSERT_TRUE(t.Start(nullptr, nullptr));
  EXPECT_EQ("at once", t.Result());

  auto passOn = [](Task<int> inner) -> Task<void> { co_await std::move(inner); };
  Task<void> v = passOn(fail());
  ASSERT_TRUE(v.Start(nullptr, nullptr));
  EXPECT_THROW(v.Result(), std::runtime_error);

  // After a wait, through the callback's path.
  Event e;
  Task<void> w = passOn(ThrowAfterWait(e));
  Done done;
  ASSERT_FALSE(w.Start(&Done::Call, &done));
  e.Fire(1);
  EXPECT_EQ(1, done.calls);
  EXPECT_THROW(w.Result(), std::runtime_error);
}

TEST(TaskTest, LargeFramesAndManyLiveFramesAreDistinct) {
  // A frame past the recycled size classes, and more live frames than a class keeps.
  auto big = []() -> Task<int> {
    std::array<char, 5000> scratch{};
    scratch[4999] = 9;
    co_return scratch[4999] + static_cast<int>(scratch[0]);
  };
  Task<int> b = big();
  ASSERT_TRUE(b.Start(nullptr, nullptr));
  EXPECT_EQ(9, b.Result());

  std::vector<Event> events(200);
  std::vector<Task<std::string>> tasks;
  for (auto& e : events) tasks.push_back(WaitThenSay(e, "x"));
  for (auto& t : tasks) ASSERT_FALSE(t.Start(nullptr, nullptr));
  for (std::size_t i = 0; i < events.size(); ++i) events[i].Fire(static_cast<int>(i % 4));
  for (std::size_t i = 0; i < tasks.size(); ++i)
    EXPECT_EQ(std::string(i % 4, 'x'), tasks[i].Result()) << i;
}

// Sums 1..n, one step at a time, taking turns of `turn`.
Task<int> SumInTurns(int n, std::chrono::nanoseconds turn) {
  Turns turns(turn);
  int sum = 0;
  for (int i = 1; i <= n; ++i) {
    sum += i;
    if (turns.Due()) co_await turns.Yield();
  }
  co_return sum;
}

// The walk of an awaited task, so that its turns are taken on its awaiter's io context.
Task<int> SumInTurnsBelow(int n, std::chrono::nanoseconds turn) {
  co_return co_await SumInTurns(n, turn);
}

// For a task started on an io context, every yield puts the rest of the walk behind what
// waits in that context, also where the walk is a task it awaits; a task started on none runs
// through.
TEST(TaskTest, TurnsYieldToTheTasksIoContextOnly) {
  TurnDriver driver;
  {
    Task<int> t = SumInTurnsBelow(100, std::chrono::nanoseconds(0));
    ASSERT_TRUE(t.Start(nullptr, nullptr));
    EXPECT_EQ(t.Result(), 5050);
    EXPECT_FALSE(driver.RunOne());
  }
  Done done;
  Task<int> t = SumInTurnsBelow(3, std::chrono::nanoseconds(0));
  ASSERT_FALSE(t.Start(driver.io(), &Done::Call, &done));  // after step 1
  for (int turn = 2; turn <= 3; ++turn) {
    SCOPED_TRACE("turn " + std::to_string(turn));
    EXPECT_EQ(done.calls, 0);
    ASSERT_TRUE(driver.RunOne());
  }
  EXPECT_EQ(done.calls, 0);  // the third step yields too
  ASSERT_TRUE(driver.RunOne());
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(t.Result(), 6);
  EXPECT_FALSE(driver.RunOne());
}

// The io context each of two tasks, one awaiting the other, runs on.
Task<boost::asio::io_context*> InnerIo() { co_return co_await ThisIoContext(); }
Task<std::pair<boost::asio::io_context*, boost::asio::io_context*>> OuterAndInnerIo() {
  boost::asio::io_context* outer = co_await ThisIoContext();
  boost::asio::io_context* inner = co_await InnerIo();
  co_return std::pair(outer, inner);
}

TEST(TaskTest, ATaskRunsOnTheIoContextItWasStartedOnAndWhatItAwaitsOnItsToo) {
  TurnDriver driver, other;
  Task<std::pair<boost::asio::io_context*, boost::asio::io_context*>> on = OuterAndInnerIo();
  ASSERT_TRUE(on.Start(driver.io(), nullptr, nullptr));
  EXPECT_EQ(std::pair(&driver.io(), &driver.io()), on.Result());
  // A frame used again (from the thread's recycled ones) starts on none until it is told.
  Task<std::pair<boost::asio::io_context*, boost::asio::io_context*>> none = OuterAndInnerIo();
  ASSERT_TRUE(none.Start(nullptr, nullptr));
  using Nothing = boost::asio::io_context*;
  EXPECT_EQ(std::pair(Nothing{}, Nothing{}), none.Result());
  Task<std::pair<boost::asio::io_context*, boost::asio::io_context*>> elsewhere = OuterAndInnerIo();
  ASSERT_TRUE(elsewhere.Start(other.io(), nullptr, nullptr));
  EXPECT_EQ(std::pair(&other.io(), &other.io()), elsewhere.Result());
}

// A walk of many steps in turns of a length no walk here reaches reads the clock now and then
// but never yields.
TEST(TaskTest, ALongTurnLetsTheWalkRunThrough) {
  TurnDriver driver;
  Task<int> t = SumInTurns(1000, std::chrono::hours(24));
  ASSERT_TRUE(t.Start(nullptr, nullptr));
  EXPECT_EQ(t.Result(), 500500);
  EXPECT_FALSE(driver.RunOne());
}

}  // namespace
}  // namespace tarvex::platform
