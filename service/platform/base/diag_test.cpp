#include "platform/base/diag.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tarvex::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bounds that a working writer meets by far; they only end a test that hangs.
constexpr auto kWithin = 10s;

// A pipe whose read end the test holds: what the writer wrote is read back as lines.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Pipe() {
    CloseRead();
    if (w >= 0) ::close(w);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int WriteEnd() const { return w; }

  // Makes the pipe as small as it gets and fills it with one line of its own: a reader that has
  // stalled. False when it cannot.
  bool Fill() {
    const int size = ::fcntl(w, F_SETPIPE_SZ, 4096);
    if (size <= 0) return false;
    std::string filler(static_cast<std::size_t>(size) - 1, '#');
    filler.push_back('\n');
    return ::write(w, filler.data(), filler.size()) == size;
  }
  void CloseRead() {
    if (r >= 0) ::close(r);
    r = -1;
  }

  // Reads until what has arrived holds `needle` or `limit` passes.
  bool ReadUntil(const std::string& needle, Clock::duration limit = kWithin) {
    const auto until = Clock::now() + limit;
    while (got.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{r, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(r, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = got.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(got.substr(start, nl - start));
    return out;
  }

 private:
  int r = -1, w = -1;
  std::string got;
};

struct Counts {
  std::uint64_t total = 0, overLimit = 0, whileFull = 0;
};

// The counts of a line that says how many were dropped, or nullopt for any other line.
std::optional<Counts> CountLine(const std::string& line) {
  static const std::regex re(
      R"(diagnostics: (\d+) lines? suppressed \((\d+) beyond \d+ in \d+ ms, (\d+) while the output was full\))");
  std::smatch m;
  if (!std::regex_match(line, m, re)) return std::nullopt;
  return Counts{std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3])};
}

TEST(DiagWriterTest, LinesBeyondTheLimitAreCountedInOneLine) {
  Pipe pipe;
  DiagWriter diag(pipe.WriteEnd(), {.linesPerWindow = 3, .window = 1h, .queued = 64});
  for (int i = 0; i < 10; ++i) diag.Write("line " + std::to_string(i));
  ASSERT_TRUE(diag.Flush(Clock::now() + kWithin));
  ASSERT_TRUE(pipe.ReadUntil("suppressed"));
  EXPECT_EQ((std::vector<std::string>{
                "line 0", "line 1", "line 2",
                "diagnostics: 7 lines suppressed (7 beyond 3 in 3600000 ms, 0 while the "
                "output was full)"}),
            pipe.Lines());

  // Within the same window nothing more goes out, and the count starts again from zero.
  diag.Write("line 10");
  ASSERT_TRUE(diag.Flush(Clock::now() + kWithin));
  ASSERT_TRUE(pipe.ReadUntil("1 line suppressed"));
  EXPECT_EQ(
      "diagnostics: 1 line suppressed (1 beyond 3 in 3600000 ms, 0 while the output was "
      "full)",
      pipe.Lines().back());
  // The count line starts from zero; what was dropped in all does not.
  EXPECT_EQ(8u, diag.Dropped());
}

TEST(DiagWriterTest, CountLineFollowsTheWindowWithoutAFlush) {
  Pipe pipe;
  DiagWriter diag(pipe.WriteEnd(), {.linesPerWindow = 2, .window = 200ms, .queued = 64});
  constexpr int kLines = 8;
  for (int i = 0; i < kLines; ++i) diag.Write("line " + std::to_string(i));
  ASSERT_TRUE(pipe.ReadUntil("suppressed")) << "no count line after the window";

  // Every line is either written or counted, whatever windows the writes fell into.
  ASSERT_TRUE(diag.Flush(Clock::now() + kWithin));
  std::uint64_t written = 0, counted = 0;
  for (const std::string& line : pipe.Lines()) {
    if (auto c = CountLine(line)) {
      counted += c->total;
      EXPECT_EQ(c->total, c->overLimit) << line;
    } else {
      EXPECT_EQ("line " + std::to_string(written), line);
      ++written;
    }
  }
  EXPECT_GE(written, 2u);
  EXPECT_EQ(static_cast<std::uint64_t>(kLines), written + counted);
}

TEST(DiagWriterTest, AnOutputThatTakesNothingHoldsUpNoWriter) {
  Pipe pipe;
  ASSERT_TRUE(pipe.Fill());
  DiagWriter diag(pipe.WriteEnd(), {.linesPerWindow = 100000, .window = 1h, .queued = 4});
  constexpr int kLines = 500;
  const std::string padding(90, '.');
  // Nobody reads: the first line waits for the pipe, the writes go on regardless.
  auto writes = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; ++i) diag.Write("line " + std::to_string(i) + " " + padding);
  });
  ASSERT_EQ(std::future_status::ready, writes.wait_for(kWithin)) << "a write waited for the pipe";
  EXPECT_FALSE(diag.Flush(Clock::now() + 50ms)) << "flushed into a pipe nobody reads";

  // Once read, what was queued comes out in order, then the count of what was dropped.
  auto flushed = std::async(std::launch::async, [&] { return diag.Flush(Clock::now() + kWithin); });
  ASSERT_TRUE(pipe.ReadUntil("suppressed"));
  ASSERT_TRUE(flushed.get());
  std::vector<std::string> lines = pipe.Lines();
  ASSERT_GE(lines.size(), 2u);
  lines.erase(lines.begin());  // what filled the pipe
  auto counts = CountLine(lines.back());
  ASSERT_TRUE(counts) << lines.back();
  EXPECT_EQ(0u, counts->overLimit);
  EXPECT_GT(counts->whileFull, 0u);
  int last = -1;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    int n = -1;
    ASSERT_EQ(1, std::sscanf(lines[i].c_str(), "line %d ", &n)) << lines[i];
    EXPECT_GT(n, last) << "out of order";
    EXPECT_EQ("line " + std::to_string(n) + " " + padding, lines[i]);
    last = n;
  }
  EXPECT_EQ(static_cast<std::uint64_t>(kLines), lines.size() - 1 + counts->whileFull);
}

TEST(DiagWriterTest, AReaderThatHasGoneEndsNothing) {
  Pipe pipe;
  pipe.CloseRead();
  DiagWriter diag(pipe.WriteEnd(), {.linesPerWindow = 5, .window = 1h, .queued = 64});
  for (int i = 0; i < 20; ++i) diag.Write("into a broken pipe");
  // The lines are dropped (the writing thread takes no SIGPIPE), and the writer is done.
  EXPECT_TRUE(diag.Flush(Clock::now() + kWithin));
  diag.Write("still accepted");
  EXPECT_TRUE(diag.Flush(Clock::now() + kWithin));
}

}  // namespace
}  // namespace tarvex::platform
