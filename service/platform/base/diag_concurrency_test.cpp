/*
 * Runs eight threads against one DiagWriter while another drains the pipe, then parses the bytes
 * that arrived. Each line must match the pattern of a written line or of a count line, and the two
 * tallies must add up to the lines sent.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/diag.h"

namespace tarvex::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Threads write at once into a small queue while another thread reads the pipe: every line
// arrives whole and once, or is counted as dropped.
TEST(DiagWriterConcurrencyTest, LinesFromManyThreadsArriveWholeOrCounted) {
  int fds[2];
  ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC));
  constexpr int kThreads = 8, kEach = 400;
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  {
    // 3200 lines are sent and 1600 allowed, and the hour-long window does not end during the run,
    // so at least 1600 drops are certain.
    DiagWriter diag(fds[1], {.linesPerWindow = kThreads * kEach / 2, .window = 1h, .queued = 8});
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([&diag, t] {
        for (int i = 0; i < kEach; ++i)
          diag.Write("thread " + std::to_string(t) + " line " + std::to_string(i));
      });
    for (auto& w : writers) w.join();
    // The writer's end leaves queued lines unwritten, so they and the count must be out before
    // this block closes.
    ASSERT_TRUE(diag.Flush(Clock::now() + 10s));
  }
  ::close(fds[1]);
  // Closing the write end gives the reader its end of file; after the join, `got` can be read
  // without a lock.
  reader.join();
  ::close(fds[0]);

  static const std::regex lineRe(R"(thread (\d) line (\d+))");
  static const std::regex countRe(
      R"(diagnostics: (\d+) lines? suppressed \((\d+) beyond \d+ in \d+ ms, (\d+) while the output was full\))");
  std::vector<int> next(kThreads, 0);  // per thread, lines arrive in the order written
  long written = 0, counted = 0;
  std::size_t start = 0;
  for (std::size_t nl; (nl = got.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = got.substr(start, nl - start);
    std::smatch m;
    if (std::regex_match(line, m, countRe)) {
      counted += std::stol(m[1]);
      continue;
    }
    ASSERT_TRUE(std::regex_match(line, m, lineRe)) << "not a whole line: " << line;
    const int t = std::stoi(m[1]), i = std::stoi(m[2]);
    EXPECT_GE(i, next[t]) << line;
    next[t] = i + 1;
    ++written;
  }
  EXPECT_EQ(got.size(), start) << "a partial last line";
  EXPECT_EQ(kThreads * kEach, written + counted);
  EXPECT_GE(counted, kThreads * kEach / 2) << "the limit let more through";
}

}  // namespace
}  // namespace tarvex::platform
