#include "platform/base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/datetime.h"
#include "testing/tz_testing.h"

namespace tarvex::platform {
namespace {

// A logger whose lines are collected; `Split` cuts a line into its time and the rest.
class LoggerTest : public testing::Test {
 protected:
  struct Line {
    std::string time, rest;
  };

  static Line Split(const std::string& line) {
    static const std::regex re(R"re(^\{"time":"([^"]*)",([\s\S]*)$)re");
    std::smatch m;
    if (!std::regex_match(line, m, re)) return {"<no time>", line};
    return {m[1], m[2]};
  }

  std::vector<std::string> lines;
  Logger log{[this](std::string_view l) { lines.emplace_back(l); }};
};

TEST_F(LoggerTest, MembersInOrder) {
  log.Info("tarvex listening", {{"addr", ":8080"}, {"store", "memory"}});
  log.Error("http serve", {{"err", "listen tcp :8080: bind: address already in use"}});
  log.Info("tarvex shutting down");
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ(R"("level":"INFO","msg":"tarvex listening","addr":":8080","store":"memory"})"
            "\n",
            Split(lines[0]).rest);
  EXPECT_EQ(
      R"("level":"ERROR","msg":"http serve","err":"listen tcp :8080: bind: address already in use"})"
      "\n",
      Split(lines[1]).rest);
  EXPECT_EQ(R"("level":"INFO","msg":"tarvex shutting down"})"
            "\n",
            Split(lines[2]).rest);
}

TEST_F(LoggerTest, EscapesWithoutHtmlEscaping) {
  log.Info("a<b & c>\"d\"\n", {{"k\t", "\u2028\xff"}});
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(R"("level":"INFO","msg":"a<b & c>\"d\"\n","k\t":"\u2028\ufffd"})"
            "\n",
            Split(lines[0]).rest);
}

TEST_F(LoggerTest, TimeIsTheWallClockInTheLocalZone) {
  ScopedTZ tz("<+0130>-1:30");
  const int64_t before = std::time(nullptr);
  log.Info("x");
  const int64_t after = std::time(nullptr);
  ASSERT_EQ(1u, lines.size());
  const std::string time = Split(lines[0]).time;
  // Up to nine fraction digits, no trailing zero, and the zone's offset.
  EXPECT_TRUE(std::regex_match(
      time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?\+01:30)")))
      << time;
  auto t = ParseRFC3339(time);
  ASSERT_TRUE(t.has_value()) << t.error().text();
  const int64_t unix = t->seconds() - 719162LL * 86400;
  EXPECT_GE(unix, before);
  EXPECT_LE(unix, after);
}

TEST(Logger, WritesWholeLinesToADescriptor) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  // Non-blocking, and a line larger than the pipe holds: the logger must go on after short
  // writes and full pipes until the whole line is out.
  ASSERT_EQ(0, fcntl(fds[1], F_SETFL, O_NONBLOCK));
  const int capacity = fcntl(fds[1], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  const std::string big(static_cast<size_t>(capacity) * 3, 'x');

  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  {
    Logger log(fds[1]);
    log.Info("small");
    log.Info("big", {{"v", big}});
    close(fds[1]);
  }
  reader.join();
  close(fds[0]);

  const size_t first = got.find('\n');
  ASSERT_NE(std::string::npos, first);
  EXPECT_NE(std::string::npos, got.find(R"("level":"INFO","msg":"small"})"));
  EXPECT_LT(got.find(R"("msg":"small")"), first);
  const std::string second = got.substr(first + 1);
  EXPECT_EQ('\n', second.back());
  EXPECT_EQ(1, std::count(second.begin(), second.end(), '\n'));
  EXPECT_NE(std::string::npos, second.find(R"("msg":"big","v":")" + big + "\"}\n"));
}

}  // namespace
}  // namespace tarvex::platform
