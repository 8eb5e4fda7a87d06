#include <gtest/gtest.h>

#include <atomic>
#include <coroutine>
#include <thread>
#include <vector>

#include "platform/runtime/task.h"

namespace tarvex::platform {
namespace {

// Hands the waiting coroutine to another thread at once, so the task may finish there before
// `Start` has returned on this one: exactly one of the two must report the result.
struct ResumeElsewhere {
  std::vector<std::jthread>& threads;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    threads.emplace_back([h] { h.resume(); });
  }
  void await_resume() const noexcept {}
};

Task<int> Hop(std::vector<std::jthread>& threads, int v) {
  co_await ResumeElsewhere{threads};
  co_return v * 2;
}

TEST(TaskConcurrencyTest, AResultIsReportedOnceWhenTheTaskFinishesOnAnotherThread) {
  constexpr int kTasks = 2000;
  std::atomic<int> callbacks{0};
  int atOnce = 0;
  std::vector<Task<int>> tasks;
  tasks.reserve(kTasks);
  {
    std::vector<std::jthread> threads;
    threads.reserve(kTasks);
    for (int i = 0; i < kTasks; ++i) {
      tasks.push_back(Hop(threads, i));
      if (tasks.back().Start([](void* n) { static_cast<std::atomic<int>*>(n)->fetch_add(1); },
                             &callbacks))
        ++atOnce;
    }
  }  // every thread joined: every task has finished
  EXPECT_EQ(kTasks, atOnce + callbacks.load());
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(2 * i, tasks[i].Result());
}

}  // namespace
}  // namespace tarvex::platform
