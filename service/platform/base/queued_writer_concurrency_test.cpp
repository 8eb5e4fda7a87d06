#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/queued_writer.h"

namespace tarvex::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Threads that queue, ask for the summary and flush at once, while the thread writes: every
// flush returns once what its thread queued is out, and every line arrives once, whole.
TEST(QueuedWriterConcurrencyTest, FlushesFromManyThreadsSeeTheirOwnLinesOut) {
  int fds[2];
  ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC));
  constexpr int kQueueingThreads = 6, kQueuedEach = 200;
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<std::size_t>(n));
  });
  std::atomic<int> summaries{0}, flushFailures{0};
  {
    QueuedWriter out(fds[1], {.batchBytes = 256, .summary = [&] {
                                ++summaries;
                                return std::string("summary\n");
                              }});
    std::vector<std::thread> writers;
    for (int t = 0; t < kQueueingThreads; ++t)
      writers.emplace_back([&, t] {
        for (int i = 0; i < kQueuedEach; ++i) {
          out.Locked([&](QueuedWriter::Queue& q) {
            q.Push("thread " + std::to_string(t) + " line " + std::to_string(i) + "\n");
            if (i % 50 == 0) q.Summarize(Clock::now() + 1h);
          });
          if (i % 20 == 0 && !out.Flush(Clock::now() + 10s)) ++flushFailures;
        }
      });
    for (auto& w : writers) w.join();
    EXPECT_TRUE(out.Flush(Clock::now() + 10s));
    EXPECT_TRUE(out.Stop(Clock::now() + 10s));
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  EXPECT_EQ(0, flushFailures.load());
  std::vector<int> next(kQueueingThreads, 0);
  int lines = 0, summaryLines = 0;
  std::size_t start = 0;
  for (std::size_t nl; (nl = got.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = got.substr(start, nl - start);
    if (line == "summary") {
      ++summaryLines;
      continue;
    }
    int t = -1, i = -1;
    ASSERT_EQ(2, std::sscanf(line.c_str(), "thread %d line %d", &t, &i)) << line;
    ASSERT_TRUE(t >= 0 && t < kQueueingThreads) << line;
    EXPECT_EQ(next[t], i) << "out of order or twice: " << line;
    next[t] = i + 1;
    ++lines;
  }
  EXPECT_EQ(got.size(), start) << "a partial last line";
  EXPECT_EQ(kQueueingThreads * kQueuedEach, lines);
  // Each summary asked for went out once, at a flush, as the thread's own count says.
  EXPECT_EQ(summaries.load(), summaryLines);
  EXPECT_GT(summaryLines, 0);
}

}  // namespace
}  // namespace tarvex::platform
