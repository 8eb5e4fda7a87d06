// Counting from many threads at once, while scrapes read, and after the threads have ended.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/metrics/registry.h"

namespace tarvex::platform::metrics {
namespace {

TEST(RegistryConcurrencyTest, SumsEveryThreadsCountsAlsoOfThreadsThatEnded) {
  Registry r;
  Counter c = r.AddCounter("t_total", "T.");
  Gauge g = r.AddGauge("t_level", "L.");
  Histogram h = r.AddHistogram("t_size", "S.", {10}, 1);
  constexpr int kThreads = 8, kEach = 20000;
  std::atomic<bool> done{false};
  std::thread scraper([&] {
    while (!done.load()) {
      std::string text = r.Expose();
      ASSERT_NE(std::string::npos, text.find("t_total "));
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        c.Add();
        h.Observe(i % 2 == 0 ? 5 : 50);
      }
      // A level raised here and lowered on another thread: the odd threads lower what the
      // even ones raise.
      g.Add(t % 2 == 0 ? kEach : -kEach);
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  scraper.join();

  const std::string text = r.Expose();
  EXPECT_THAT(text, ::testing::HasSubstr("\nt_total 160000\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("\nt_level 0\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("\nt_size_bucket{le=\"10\"} 80000\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("\nt_size_bucket{le=\"+Inf\"} 160000\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("\nt_size_sum 4400000\n"));
}

}  // namespace
}  // namespace tarvex::platform::metrics
