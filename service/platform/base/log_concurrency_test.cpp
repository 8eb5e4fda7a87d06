/*
 * Checks that lines logged by several threads at once all arrive whole, through both kinds of
 * Logger. The descriptor test drains a pipe while the threads log, then splits the text at line
 * feeds and counts lines by each thread's letter. The sink test collects lines in the callers' own
 * threads and counts them after the joins.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/base/log.h"

namespace tarvex::platform {
namespace {

constexpr int kThreads = 4;
constexpr int kLinesEach = 50;

// Lines longer than the pipe's atomic write size: only the logger's lock keeps them whole.
TEST(LoggerConcurrency, LinesFromThreadsNeverInterleave) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  std::string got;
  std::thread reader([&] {
    char buf[8192];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  {
    // Scoped so that its destructor flushes the queue while the descriptor is still open.
    Logger log(fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&log, t] {
        const std::string value(3 * PIPE_BUF, static_cast<char>('a' + t));
        for (int i = 0; i < kLinesEach; ++i) log.Info("line", {{"v", value}});
      });
    }
    for (auto& w : writers) w.join();
  }
  // With the last write end closed, `read` returns 0 and the reader can be joined.
  close(fds[1]);
  reader.join();
  close(fds[0]);

  int counts[kThreads] = {};
  size_t start = 0;
  for (size_t end; (end = got.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = got.substr(start, end - start);
    const size_t v = line.find(R"("msg":"line","v":")");
    ASSERT_NE(std::string::npos, v) << line.substr(0, 80);
    // The matched text is 18 characters long, so this is the first character of the value.
    const size_t from = v + 18;
    const char c = line[from];
    ASSERT_TRUE(c >= 'a' && c < 'a' + kThreads);
    // Comparing through to the line's end also catches foreign bytes after the value.
    ASSERT_EQ(std::string(3 * PIPE_BUF, c) + "\"}", line.substr(from)) << "interleaved line";
    ++counts[c - 'a'];
  }
  EXPECT_EQ(got.size(), start);  // nothing after the last line feed
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kLinesEach, counts[t]) << t;
}

// The sink is called one line at a time, so it needs no lock of its own.
TEST(LoggerConcurrency, SinkCalledOneLineAtATime) {
  std::vector<std::string> lines;
  Logger log([&lines](std::string_view l) { lines.emplace_back(l); });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&log] {
      for (int i = 0; i < kLinesEach; ++i) log.Error("e");
    });
  }
  for (auto& w : writers) w.join();
  ASSERT_EQ(static_cast<size_t>(kThreads * kLinesEach), lines.size());
  for (const auto& l : lines) EXPECT_NE(std::string::npos, l.find(R"("level":"ERROR","msg":"e"})"));
}

}  // namespace
}  // namespace tarvex::platform
