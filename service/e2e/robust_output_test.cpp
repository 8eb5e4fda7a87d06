// Standard output and standard error that misbehave as an operator's setup can: a pipe whose
// reader has gone (`tarvex 2>&1 | head -c 100`), a pipe nobody reads (a stalled journal), and a
// client that makes the server write a diagnostic for every connection it opens, asks on for
// something only an identified caller may do, and resets. The
// service goes on serving, its shutdown still answers what is in progress and exits with status
// 0, and its diagnostics stay few.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/load_helpers.h"
#include "e2e/robust_process.h"

namespace tarvex::e2e {
namespace {

// The most diagnostic lines written in one second, and the one line after them that counts the
// rest.
constexpr int kDiagLinesPerSecond = 10;

// Starts the binary on a free loopback port; false when no start succeeded.
bool Start(std::unique_ptr<Child>& child, uint16_t& port, ChildOptions o = {}) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = ServerPort();
    ChildOptions with = o;
    with.args.insert(with.args.begin(), {"-listen", LoopbackAddress(port)});
    child = std::make_unique<Child>(with);
    if (child->WaitReady(port)) return true;
  }
  return false;
}

// A request that needs its caller's name, as only a create or a retire does, and that changes
// nothing even when the caller is identified: a create whose rate has none of its fields.
const std::string kNeedsCaller =
    "POST /admin/per-diem-rates/ HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
    "Content-Length: 2\r\n\r\n{}";

// Connects, sends `request` and resets, `count` times or until `limit` passes; returns how many
// were made.
int ConnectResetLoop(uint16_t port, int count, Clock::duration limit,
                     const std::string& request = kNeedsCaller) {
  const auto until = Clock::now() + limit;
  int made = 0;
  for (int i = 0; i < count && Clock::now() < until; ++i) made += ConnectAndReset(port, request);
  return made;
}

// The server looks up the caller of each request of the loops below before it can tell that the
// caller has gone, and may still be working through them well after a loop has ended (most of all
// under the sanitizers, with other tests running beside): a later request waits its turn behind
// them.
constexpr auto kBacklogWithin = 60s;

// The status of a listing asked for on a new connection, once the server has got to it.
int ListingStatus(uint16_t port) {
  Client c(port);
  if (!c.connected() || !c.Send(Get("/admin/per-diem-rates/"))) return 0;
  c.WaitClosed(kBacklogWithin);
  return ParseReceived(c.pending()).status;
}

const std::regex kCountLine(
    R"(diagnostics: (\d+) lines? suppressed \((\d+) beyond \d+ in \d+ ms, (\d+) while the output was full\))");

struct DiagCounts {
  long written = 0;    // lines other than count lines
  long counted = 0;    // lines that count lines say were dropped
  long whileFull = 0;  // of those, dropped while the output was full
  long countLines = 0;
};

DiagCounts Tally(const std::string& stderrText) {
  DiagCounts c;
  std::size_t start = 0;
  for (std::size_t nl; (nl = stderrText.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = stderrText.substr(start, nl - start);
    std::smatch m;
    if (std::regex_match(line, m, kCountLine)) {
      ++c.countLines;
      c.counted += std::stol(m[1]);
      c.whileFull += std::stol(m[3]);
    } else {
      ++c.written;
    }
  }
  return c;
}

TEST(BrokenOutputTest, ReadersGoneWhileCallersCannotBeIdentified) {
  std::unique_ptr<Child> c;
  uint16_t port = 0;
  ASSERT_TRUE(Start(c, port)) << (c ? c->Stderr() : "");
  // As `tarvex 2>&1 | head -c 100`: both outputs lead into a pipe without a reader.
  c->CloseStdout();
  c->CloseStderr();

  // Callers gone before they can be identified, each a diagnostic that cannot be written.
  EXPECT_GT(ConnectResetLoop(port, 500, 10s), 0);
  EXPECT_EQ(200, ListingStatus(port));
  EXPECT_TRUE(c->Running()) << "ended by signal "
                            << (c->WaitStatus() && WIFSIGNALED(*c->WaitStatus())
                                    ? WTERMSIG(*c->WaitStatus())
                                    : 0);

  // "tarvex shutting down" cannot be written either; the shutdown goes on all the same.
  c->Signal(SIGTERM);
  EXPECT_EQ(std::optional(0), c->ExitCode());
  ASSERT_TRUE(c->WaitStatus());
  EXPECT_FALSE(WIFSIGNALED(*c->WaitStatus())) << "ended by signal " << WTERMSIG(*c->WaitStatus());
}

TEST(BrokenOutputTest, ShutdownAnswersCreatesInFlightWithStandardOutputGone) {
  std::unique_ptr<Child> c;
  uint16_t port = 0;
  ASSERT_TRUE(Start(c, port)) << (c ? c->Stderr() : "");
  c->CloseStdout();

  constexpr int kCreates = 50;
  std::vector<std::unique_ptr<Client>> conns;
  std::vector<std::string> rests;
  for (int i = 0; i < kCreates; ++i) {
    auto conn = std::make_unique<Client>(port);
    // A first exchange: the connection is accepted and served.
    auto listed = conn->Do(Request("GET", kRatesPath, false), kAnswerWithin);
    ASSERT_TRUE(listed && listed->status == 200) << conn->failure();
    const std::string body =
        RateJSON("DE", "City " + std::to_string(i), 19723, std::nullopt);  // 2024-01-01
    ASSERT_TRUE(
        conn->Send("POST /admin/per-diem-rates/ HTTP/1.1\r\nHost: localhost\r\n"
                   "Content-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() / 2)));
    rests.push_back(body.substr(body.size() / 2));
    conns.push_back(std::move(conn));
  }
  std::this_thread::sleep_for(300ms);  // the server reads the headers: the creates are begun

  c->Signal(SIGTERM);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(c->Running()) << "ended before the creates in flight were answered";
  int created = 0;
  for (int i = 0; i < kCreates; ++i) {
    SCOPED_TRACE("create " + std::to_string(i));
    ASSERT_TRUE(conns[i]->Send(rests[i])) << conns[i]->failure();
    auto r = conns[i]->Read(false, kAnswerWithin);
    ASSERT_TRUE(r) << conns[i]->failure();
    EXPECT_EQ(201, r->status) << r->raw;
    EXPECT_EQ(std::optional<std::string>("close"), r->Field("Connection"));
    created += r->status == 201;
  }
  EXPECT_EQ(kCreates, created);
  EXPECT_EQ(std::optional(0), c->ExitCode()) << c->Stderr();
  ASSERT_TRUE(c->WaitStatus());
  EXPECT_FALSE(WIFSIGNALED(*c->WaitStatus())) << "ended by signal " << WTERMSIG(*c->WaitStatus());
}

TEST(DiagnosticsTest, ConnectResetLoopWritesFewLinesAndCountsTheRest) {
  std::unique_ptr<Child> c;
  uint16_t port = 0;
  ASSERT_TRUE(Start(c, port)) << (c ? c->Stderr() : "");

  const auto started = Clock::now();
  const int made = ConnectResetLoop(port, 20000, 6s);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  EXPECT_GT(made, 0);
  EXPECT_EQ(200, ListingStatus(port));
  c->Signal(SIGTERM);
  EXPECT_EQ(std::optional(0), c->ExitCode());
  // The server may still be working through the loop's connections after it has ended.
  const double untilExit = std::chrono::duration<double>(Clock::now() - started).count();

  // The windows of a second in which diagnostics came, one more for the shutdown's count line:
  // each writes at most the limit and one count line.
  const DiagCounts d = Tally(c->Stderr());
  const long windows = static_cast<long>(untilExit) + 2;
  EXPECT_LE(d.written + d.countLines, windows * (kDiagLinesPerSecond + 1)) << c->Stderr();
  EXPECT_GT(d.written, 0) << "no caller went unidentified: the loop tested nothing";
  if (d.written + d.counted > kDiagLinesPerSecond * windows) {
    EXPECT_GT(d.countLines, 0) << "lines were dropped without a count";
  }
  EXPECT_EQ(0, d.whileFull);
  std::printf(
      "[ diag ] %d connect-and-reset in %.2f s, exit %.2f s after the start: %ld lines on "
      "standard error (%.1f a second), %ld more counted as suppressed\n",
      made, seconds, untilExit, d.written + d.countLines, (d.written + d.countLines) / untilExit,
      d.counted);
}

// Reads need no caller's name: the same flood with reads in place of creates costs no lookup,
// so it writes no diagnostic at all.
TEST(DiagnosticsTest, ReadsOfCallersThatAreGoneLookNobodyUp) {
  std::unique_ptr<Child> c;
  uint16_t port = 0;
  ASSERT_TRUE(Start(c, port)) << (c ? c->Stderr() : "");

  EXPECT_GT(ConnectResetLoop(port, 3000, 3s, Get(kRatesPath)), 0);
  EXPECT_EQ(200, ListingStatus(port));
  c->Signal(SIGTERM);
  EXPECT_EQ(std::optional(0), c->ExitCode());
  const DiagCounts d = Tally(c->Stderr());
  EXPECT_EQ(0, d.written) << c->Stderr();
  EXPECT_EQ(0, d.counted) << c->Stderr();
}

TEST(DiagnosticsTest, StandardErrorThatTakesNothingStopsNoServing) {
  std::unique_ptr<Child> c;
  uint16_t port = 0;
  ASSERT_TRUE(Start(c, port, {.args = {}, .openFiles = {}, .stalledStderrBytes = 4096}))
      << (c ? c->Stderr() : "");

  EXPECT_GT(ConnectResetLoop(port, 3000, 6s), 0);
  // Diagnostics are waiting for standard error; requests are not.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(200, ListingStatus(port)) << "request " << i;

  // Once read, standard error holds some of the diagnostics and the count of the rest.
  c->Signal(SIGTERM);
  EXPECT_EQ(std::optional(0), c->ExitCode());
  const DiagCounts d = Tally(c->Stderr());
  EXPECT_GT(d.written, 0) << c->Stderr();
  EXPECT_GT(d.countLines, 0) << c->Stderr();
  EXPECT_GT(d.counted, 0);
}

}  // namespace
}  // namespace tarvex::e2e
