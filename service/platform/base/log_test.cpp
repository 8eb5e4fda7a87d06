#include "platform/base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <future>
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
  // The precise clock, as the logger's: time(2) reads a coarser one that may lag it by a tick.
  auto unixNow = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const int64_t before = unixNow();
  log.Info("x");
  const int64_t after = unixNow();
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
  }  // the logger's end writes what is queued
  close(fds[1]);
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

// A pipe that nobody reads, filled to the brim, and its reader for later: standard output of a
// service whose reader has stalled.
class StalledPipe {
 public:
  StalledPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    r = fds[0];
    w = fds[1];
    const int size = ::fcntl(w, F_SETPIPE_SZ, 4096);
    if (size <= 0) return;
    std::string filler(static_cast<std::size_t>(size) - 1, '#');
    filler.push_back('\n');
    filled = ::write(w, filler.data(), filler.size()) == size;
  }
  ~StalledPipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  StalledPipe(const StalledPipe&) = delete;
  StalledPipe& operator=(const StalledPipe&) = delete;

  void CloseWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }

  // Reads everything until the write end closes.
  std::string ReadAll() {
    std::string got;
    char buf[8192];
    ssize_t n;
    while ((n = ::read(r, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    return got;
  }

  int r = -1, w = -1;
  bool filled = false;
};

std::vector<std::string> MessagesOf(const std::string& text) {
  static const std::regex msg(R"re("msg":"([^"]*)"(,"count":"(\d+)")?)re");
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = text.substr(start, nl - start);
    std::smatch m;
    if (!std::regex_search(line, m, msg)) continue;  // what filled the pipe
    out.push_back(m[3].matched ? m[1].str() + " " + m[3].str() : m[1].str());
  }
  return out;
}

// An io thread that logs while nobody reads standard output goes on at once; once the reader
// is back, every line comes out, in order.
TEST(Logger, AStalledOutputHoldsUpNoCallerAndLosesNoLine) {
  StalledPipe pipe;
  ASSERT_TRUE(pipe.filled);
  constexpr int kLines = 2000;
  std::string got;
  {
    Logger log(pipe.w);
    auto logging = std::async(std::launch::async, [&] {
      for (int i = 0; i < kLines; ++i) log.Info("line " + std::to_string(i));
    });
    const bool returned = logging.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    auto reader = std::async(std::launch::async, [&] { return pipe.ReadAll(); });
    struct Closer {
      StalledPipe& p;
      ~Closer() { p.CloseWrite(); }  // before the reader is waited for, whatever fails
    } closer{pipe};
    ASSERT_TRUE(returned) << "logging waited for the output";
    EXPECT_FALSE(log.Flush(std::chrono::steady_clock::now()));
    EXPECT_TRUE(log.Flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    pipe.CloseWrite();  // the thread has written everything; the reader sees the end
    got = reader.get();
  }
  const std::vector<std::string> msgs = MessagesOf(got);
  ASSERT_EQ(static_cast<std::size_t>(kLines), msgs.size());
  for (int i = 0; i < kLines; ++i) ASSERT_EQ("line " + std::to_string(i), msgs[i]);
}

// With the queue full, lines are dropped and counted; the next line that finds room follows
// the count.
TEST(Logger, LinesBeyondTheQueueAreCountedBeforeTheNext) {
  StalledPipe pipe;
  ASSERT_TRUE(pipe.filled);
  std::string got;
  {
    Logger log(pipe.w, {.queuedBytes = 1000});
    const std::string pad(150, '.');  // some 230 bytes a line: four fit
    for (int i = 0; i < 10; ++i) log.Info("line " + std::to_string(i), {{"pad", pad}});
    auto reader = std::async(std::launch::async, [&] { return pipe.ReadAll(); });
    struct Closer {
      StalledPipe& p;
      ~Closer() { p.CloseWrite(); }
    } closer{pipe};
    ASSERT_TRUE(log.Flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    log.Info("after");
    ASSERT_TRUE(log.Flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    pipe.CloseWrite();
    got = reader.get();
  }
  // The writer may free room while lines still come (it takes a batch before the pipe stalls
  // it), so drops can come in more than one run: every line is either written, in order, or
  // counted in the drop line written before the next one that found room.
  const std::vector<std::string> msgs = MessagesOf(got);
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ("after", msgs.back());
  int next = 0, drops = 0;
  const std::string kDropped = "log lines dropped ";
  for (std::size_t k = 0; k + 1 < msgs.size(); ++k) {
    if (msgs[k].starts_with(kDropped)) {
      next += std::stoi(msgs[k].substr(kDropped.size()));
      ++drops;
      continue;
    }
    EXPECT_EQ("line " + std::to_string(next), msgs[k]) << got;
    ++next;
  }
  EXPECT_EQ(10, next) << got;
  EXPECT_GE(drops, 1) << got;
  EXPECT_NE(std::string::npos, got.find(R"("level":"ERROR","msg":"log lines dropped","count":")"));
}

}  // namespace
}  // namespace tarvex::platform
