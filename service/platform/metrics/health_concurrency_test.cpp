// The database's answers and failures told from many threads at once, as a pool's statements
// tell them, while readiness is asked.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/metrics/health.h"

namespace tarvex::platform::metrics {
namespace {

// A failure followed by an answer is cleared by it, whatever other answers race with both;
// the answers themselves take no lock, so the race is one a lock no longer orders.
TEST(HealthConcurrencyTest, AnAnswerAfterAFailureClearsItWhateverRaces) {
  Health h;
  h.ExpectDatabase(std::chrono::seconds(60));
  h.Listening();
  constexpr int kRounds = 500;
  std::atomic<int> step{0};  // 2i+1: round i failed; 2i+2: round i answered
  std::atomic<bool> done{false};
  std::vector<std::thread> noise;
  for (int t = 0; t < 3; ++t) {
    noise.emplace_back([&] {
      while (!done.load(std::memory_order_relaxed)) {
        h.DatabaseAnswered();
        (void)h.NotReady();
      }
    });
  }
  int notCleared = 0;
  std::thread failer([&] {
    for (int i = 0; i < kRounds; ++i) {
      while (step.load() != 2 * i) std::this_thread::yield();
      h.DatabaseFailed("connection refused " + std::to_string(i));
      step.store(2 * i + 1);
    }
  });
  std::thread answerer([&] {
    for (int i = 0; i < kRounds; ++i) {
      while (step.load() != 2 * i + 1) std::this_thread::yield();
      h.DatabaseAnswered();
      if (!h.NotReady().empty()) ++notCleared;
      step.store(2 * i + 2);
    }
  });
  failer.join();
  answerer.join();
  done = true;
  for (auto& t : noise) t.join();
  EXPECT_EQ(0, notCleared);

  // Told last, a failure stands until the next answer.
  h.DatabaseFailed("connection refused");
  EXPECT_EQ("database unavailable: connection refused", h.NotReady());
  h.DatabaseAnswered();
  EXPECT_EQ("", h.NotReady());
}

}  // namespace
}  // namespace tarvex::platform::metrics
