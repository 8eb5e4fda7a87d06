#include "platform/base/queued_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tarvex::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bounds that a working writer meets by far; they only end a test that hangs.
constexpr auto kQueuedWithin = 10s;

// A pipe whose read end the test holds; `Stall` fills it as a reader that has stopped reading.
class QueuedPipe {
 public:
  QueuedPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~QueuedPipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  QueuedPipe(const QueuedPipe&) = delete;
  QueuedPipe& operator=(const QueuedPipe&) = delete;

  int WriteEnd() const { return w; }
  void CloseRead() {
    ::close(r);
    r = -1;
  }

  // The pipe made as small as it gets and filled with one line of '#'. False when it cannot.
  bool Stall() {
    const int size = ::fcntl(w, F_SETPIPE_SZ, 4096);
    if (size <= 0) return false;
    std::string filler(static_cast<std::size_t>(size) - 1, '#');
    filler.push_back('\n');
    return ::write(w, filler.data(), filler.size()) == size;
  }

  // Reads what arrives for `wait`, or until `needle` has arrived; the lines read so far, the
  // filler left out.
  std::vector<std::string> Read(Clock::duration wait, const std::string& needle = "") {
    const auto until = Clock::now() + wait;
    while (needle.empty() || got.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{r, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(r, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = got.find('\n', start)) != std::string::npos; start = nl + 1)
      if (got[start] != '#') lines.push_back(got.substr(start, nl - start));
    return lines;
  }

 private:
  int r = -1, w = -1;
  std::string got;
};

void PushLines(QueuedWriter& out, int from, int to) {
  out.Locked([&](QueuedWriter::Queue& q) {
    for (int i = from; i < to; ++i) q.Push("line " + std::to_string(i) + "\n");
  });
}

TEST(QueuedWriterTest, FlushWaitsForAStalledOutputUntilItsDeadline) {
  for (std::size_t batch : {std::size_t{0}, std::size_t{64} << 10}) {
    SCOPED_TRACE("batchBytes " + std::to_string(batch));
    QueuedPipe pipe;
    ASSERT_TRUE(pipe.Stall());
    QueuedWriter out(pipe.WriteEnd(), {.batchBytes = batch, .summary = {}});
    PushLines(out, 0, 100);
    EXPECT_FALSE(out.Flush(Clock::now() + 50ms)) << "flushed into a pipe nobody reads";

    // Once read, everything comes out whole and in order, and the flush is done.
    std::vector<std::string> lines = pipe.Read(kQueuedWithin, "line 99\n");
    ASSERT_TRUE(out.Flush(Clock::now() + kQueuedWithin));
    std::vector<std::string> want;
    for (int i = 0; i < 100; ++i) want.push_back("line " + std::to_string(i));
    EXPECT_EQ(want, lines);
    out.Locked([](QueuedWriter::Queue& q) {
      EXPECT_EQ(0u, q.lines());
      EXPECT_EQ(0u, q.bytes());
    });
  }
}

// The summary waits for what was queued before it and for its time; a flush wants it at once,
// and a second request while one is pending makes no second line.
TEST(QueuedWriterTest, TheSummaryFollowsTheQueueAtItsTimeOrAtAFlush) {
  QueuedPipe pipe;
  int asked = 0;
  QueuedWriter out(pipe.WriteEnd(), {.batchBytes = 0, .summary = [&] {
                                       ++asked;
                                       return "summary " + std::to_string(asked) + "\n";
                                     }});
  out.Locked([](QueuedWriter::Queue& q) {
    q.Push("line 0\n");
    q.Summarize(Clock::now() + 1h);
    q.Push("line 1\n");
    q.Summarize(Clock::now());  // the pending request keeps its hour
  });
  EXPECT_EQ((std::vector<std::string>{"line 0", "line 1"}), pipe.Read(200ms));
  ASSERT_TRUE(out.Flush(Clock::now() + kQueuedWithin));
  EXPECT_EQ((std::vector<std::string>{"line 0", "line 1", "summary 1"}),
            pipe.Read(kQueuedWithin, "summary 1\n"));

  // Without a flush, the summary goes out when its time has come.
  out.Locked([](QueuedWriter::Queue& q) { q.Summarize(Clock::now() + 50ms); });
  EXPECT_EQ((std::vector<std::string>{"line 0", "line 1", "summary 1", "summary 2"}),
            pipe.Read(kQueuedWithin, "summary 2\n"));
}

TEST(QueuedWriterTest, StopDropsWhatIsQueuedAndLeavesAStuckWriteBehind) {
  QueuedPipe pipe;
  ASSERT_TRUE(pipe.Stall());
  {
    QueuedWriter out(pipe.WriteEnd(), {.batchBytes = 0, .summary = {}});
    // Longer than the pipe holds: the thread is stuck in its first write.
    out.Locked([](QueuedWriter::Queue& q) { q.Push("first " + std::string(8192, '.') + "\n"); });
    PushLines(out, 1, 50);
    std::size_t queued = 50;
    for (const auto until = Clock::now() + kQueuedWithin; queued == 50 && Clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
      out.Locked([&](QueuedWriter::Queue& q) { queued = q.lines(); });
    }
    ASSERT_EQ(49u, queued) << "the thread never took the first text";
    EXPECT_FALSE(out.Stop(Clock::now() + 50ms)) << "a write into a stalled pipe returned";
  }  // the writer goes; its thread is left in the write
  // Read: at most the text that was in hand comes out, nothing that was queued behind it.
  std::vector<std::string> lines = pipe.Read(300ms);
  ASSERT_LE(lines.size(), 1u);
  if (!lines.empty()) {
    EXPECT_TRUE(lines[0].starts_with("first ")) << lines[0];
  }
}

TEST(QueuedWriterTest, AReaderThatHasGoneEndsNothing) {
  QueuedPipe pipe;
  pipe.CloseRead();
  QueuedWriter out(pipe.WriteEnd(), {});
  PushLines(out, 0, 20);
  // The texts are dropped (the thread takes no SIGPIPE), and the writer goes on taking more.
  EXPECT_TRUE(out.Flush(Clock::now() + kQueuedWithin));
  PushLines(out, 20, 21);
  EXPECT_TRUE(out.Flush(Clock::now() + kQueuedWithin));
  EXPECT_TRUE(out.Stop(Clock::now() + kQueuedWithin));
}

}  // namespace
}  // namespace tarvex::platform
