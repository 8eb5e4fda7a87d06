// The process itself: its command line, exit statuses, log lines, serving failures, signals
// and the header read timeout, observed from outside.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "platform/base/datetime.h"

namespace tarvex::e2e {
namespace {

std::string usage(std::string_view program) {
  return "Usage of " + std::string(program) +
         ":\n"
         "  -listen string\n"
         "    \tHTTP listen address (default \":8080\")\n"
         "  -metrics string\n"
         "    \taddress for /metrics, /livez and /readyz (off when empty)\n"
         "  -postgres string\n"
         "    \tPostgreSQL connection string for -store postgres (libpq key=value or URI)\n"
         "  -postgres-max-conns string\n"
         "    \tconnections to PostgreSQL this process opens at most (default \"10\")\n"
         "  -store string\n"
         "    \tstorage backend: memory | postgres (default \"memory\")\n";
}

// Runs the binary with `args` until it ends; it is expected to end at once.
struct Ended {
  std::optional<int> code;
  std::string out, err;
};
Ended runToEnd(const std::vector<std::string>& args, bool rawArgv = false) {
  Tarvex t = rawArgv ? Tarvex::WithArgv(args) : Tarvex(args);
  Ended e;
  e.code = t.ExitCode();
  e.out = t.Stdout();
  e.err = t.Stderr();
  return e;
}

TEST(CommandLineTest, HelpPrintsTheUsageAndSucceeds) {
  for (const char* flag : {"-h", "-help", "--help", "--h"}) {
    SCOPED_TRACE(flag);
    Ended e = runToEnd({flag, "-listen", LoopbackAddress(FreePort())});
    EXPECT_EQ(std::optional(0), e.code);
    EXPECT_EQ(usage(TARVEX_BINARY), e.err);
    EXPECT_EQ("", e.out);
  }
}

// The kernel gives a program started without any argument an empty name; it runs as "tarvex".
TEST(CommandLineTest, EmptyProgramNameReadsAsTarvex) {
  Ended e = runToEnd({"", "-h"}, true);
  EXPECT_EQ(std::optional(0), e.code);
  EXPECT_EQ(usage("tarvex"), e.err);
}

TEST(CommandLineTest, RejectedCommandLinesExitWithTwo) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus\n"},
      {{"--bogus=1", "-listen", "127.0.0.1:1"}, "flag provided but not defined: -bogus\n"},
      {{"-store", "memory", "-listen"}, "flag needs an argument: -listen\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Ended e = runToEnd(c.args);
    EXPECT_EQ(std::optional(2), e.code);
    EXPECT_EQ(c.message + usage(TARVEX_BINARY), e.err);
    EXPECT_EQ("", e.out);
  }
}

TEST(CommandLineTest, StoreMustBeNamedExactly) {
  for (const char* store : {"Memory", "MEMORY", "", " memory", "memory ", "postgres\n", "sqlite"}) {
    SCOPED_TRACE(std::string("\"") + store + "\"");
    const uint16_t port = FreePort();
    Ended e = runToEnd({"-listen", LoopbackAddress(port), "-store", store});
    EXPECT_EQ(std::optional(2), e.code);
    EXPECT_EQ("unknown -store flag; expected memory|postgres\n", e.err);
    EXPECT_EQ("", e.out);  // not even the listening line: nothing was started
  }
}

// The connection budget is a whole number from 1; anything else is refused before anything
// is opened or logged.
TEST(CommandLineTest, PostgresMaxConnsMustBeAWholeNumberFromOne) {
  for (const char* value : {"0", "-1", "", "ten", "4 ", "1.5", "99999999999999999999"}) {
    SCOPED_TRACE(std::string("\"") + value + "\"");
    Ended e = runToEnd({"-listen", LoopbackAddress(FreePort()), "-store", "postgres", "-postgres",
                        "host=/nonexistent dbname=x", "-postgres-max-conns", value});
    EXPECT_EQ(std::optional(2), e.code);
    EXPECT_EQ("invalid -postgres-max-conns flag; expected a whole number from 1\n", e.err);
    EXPECT_EQ("", e.out);
  }
}

// -postgres belongs to -store postgres. Given with the in-memory store, even empty, it is a
// mistake; a text that libpq cannot read is refused at start, and neither message repeats the
// text, which may hold a password. Nothing is started either way.
TEST(CommandLineTest, PostgresOptionMistakesExitWithTwo) {
  const std::string given = "-postgres flag given with -store memory; expected -store postgres\n";
  const std::string unreadable =
      "invalid -postgres flag; expected a libpq connection string (key=value or URI)\n";
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-postgres", "host=/tmp"}, given},
      {{"-store", "memory", "-postgres", "host=/tmp password=hunter2"}, given},
      {{"-postgres="}, given},
      {{"-postgres", "", "-store", "memory"}, given},
      {{"-store", "postgres", "-postgres", "host=/tmp password=hunter 2hunter2"}, unreadable},
      {{"-store", "postgres", "-postgres", "password='hunter2"}, unreadable},
      {{"-store", "postgres", "-postgres", "postgresql://u:hunter2%zz@localhost/db"}, unreadable},
      {{"-store", "postgres", "-postgres", "nokey"}, unreadable},
      // The store option is judged first.
      {{"-store", "Postgres", "-postgres", "host=/tmp"},
       "unknown -store flag; expected memory|postgres\n"},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    std::vector<std::string> args{"-listen", LoopbackAddress(FreePort())};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ended e = runToEnd(args);
    EXPECT_EQ(std::optional(2), e.code);
    EXPECT_EQ(c.message, e.err);
    EXPECT_EQ("", e.out);
    EXPECT_EQ(std::string::npos, e.err.find("hunter2"));
  }
}

// One log line: `{"time":"…",` then what `tailMatches` accepts. The time is the moment of
// writing, in the local offset, as RFC 3339 with at most nine fraction digits and no trailing
// zeros.
template <class TailCheck>
void expectLogLineWith(const std::string& line, TailCheck tailMatches,
                       const platform::DateTime& notBefore, const platform::DateTime& notAfter) {
  SCOPED_TRACE(line);
  const std::string head = "{\"time\":\"";
  ASSERT_EQ(0u, line.find(head));
  auto end = line.find('"', head.size());
  ASSERT_NE(std::string::npos, end);
  const std::string time = line.substr(head.size(), end - head.size());
  EXPECT_TRUE(std::regex_match(
      time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d))")))
      << time;
  auto at = platform::ParseRFC3339(time);
  ASSERT_TRUE(at.has_value()) << time;
  EXPECT_GE(at->seconds(), notBefore.seconds() - 1);
  EXPECT_LE(at->seconds(), notAfter.seconds() + 1);
  EXPECT_EQ(notBefore.offset(), at->offset());
  ASSERT_EQ('"', line[end]);
  ASSERT_EQ(',', line[end + 1]);
  tailMatches(line.substr(end + 2));
}

// A log line whose members after "time" are exactly `tail`.
void expectLogLine(const std::string& line, const std::string& tail,
                   const platform::DateTime& notBefore, const platform::DateTime& notAfter) {
  expectLogLineWith(
      line, [&](const std::string& got) { EXPECT_EQ(tail, got); }, notBefore, notAfter);
}

TEST(LifecycleTest, LogLinesOfAQuietRunAndAnInterrupt) {
  const uint16_t port = FreePort();
  const std::string addr = LoopbackAddress(port);
  const platform::DateTime before = platform::WallClock();
  Tarvex t({"-listen", addr});
  ASSERT_TRUE(t.WaitReady(port)) << t.Stderr();
  EXPECT_EQ(200, Exchange(port, Get("/admin/per-diem-rates/")).status);  // requests log nothing

  const auto signalled = Clock::now();
  t.Signal(SIGINT);
  EXPECT_EQ(std::optional(0), t.ExitCode()) << t.Stderr();
  EXPECT_LT(Clock::now() - signalled, 4s);  // nothing in progress: no grace period to wait out
  const platform::DateTime after = platform::WallClock();

  std::vector<std::string> lines = t.StdoutLines();
  ASSERT_EQ(3u, lines.size()) << t.Stdout();
  expectLogLine(lines[0], R"("level":"INFO","msg":"tarvex: using in-memory store"})", before,
                after);
  expectLogLine(
      lines[1],
      R"("level":"INFO","msg":"tarvex listening","addr":")" + addr + R"(","store":"memory"})",
      before, after);
  expectLogLine(lines[2], R"("level":"INFO","msg":"tarvex shutting down"})", before, after);
}

// Option parsing stops at the first word that is not an option; the rest is ignored.
TEST(LifecycleTest, WordsAfterTheOptionsAreIgnored) {
  const uint16_t port = FreePort();
  Tarvex t({"-listen", LoopbackAddress(port), "serve", "-store", "bogus"});
  ASSERT_TRUE(t.WaitReady(port)) << t.Stderr();
  EXPECT_EQ(200, Exchange(port, Get("/admin/per-diem-rates/")).status);
  t.Signal(SIGTERM);
  EXPECT_EQ(std::optional(0), t.ExitCode());
  EXPECT_NE(std::string::npos, t.Stdout().find(R"("store":"memory"})"));
}

// A listener that cannot be opened is logged; the process stays up until it is told to stop.
TEST(LifecycleTest, AddressInUseIsLoggedAndTheProcessStaysUp) {
  const uint16_t port = FreePort();
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, ::listen(taken, 1));

  const std::string addr = LoopbackAddress(port);
  const platform::DateTime before = platform::WallClock();
  Tarvex t({"-listen", addr});
  ASSERT_TRUE(t.WaitStdout("\"msg\":\"http serve\"")) << t.Stdout() << t.Stderr();
  ASSERT_TRUE(t.WaitStdout("}\n", 1s));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(t.Running());

  t.Signal(SIGTERM);
  EXPECT_EQ(std::optional(0), t.ExitCode()) << t.Stderr();
  ::close(taken);
  const platform::DateTime after = platform::WallClock();

  std::vector<std::string> lines = t.StdoutLines();
  ASSERT_EQ(4u, lines.size()) << t.Stdout();
  expectLogLine(
      lines[1],
      R"("level":"INFO","msg":"tarvex listening","addr":")" + addr + R"(","store":"memory"})",
      before, after);
  // The error's wording is the server's; it names the failed bind.
  expectLogLineWith(
      lines[2],
      [](const std::string& tail) {
        EXPECT_TRUE(std::regex_match(
            tail, std::regex(R"re("level":"ERROR","msg":"http serve","err":"[^"]*bind[^"]*)re"
                             R"re(address already in use[^"]*"\})re")))
            << tail;
      },
      before, after);
  expectLogLine(lines[3], R"("level":"INFO","msg":"tarvex shutting down"})", before, after);
}

// A request whose body is still arriving when SIGTERM comes is answered before the exit; new
// connections are refused meanwhile, and a second signal changes nothing.
TEST(LifecycleTest, RequestInProgressIsAnsweredDuringShutdown) {
  const uint16_t port = FreePort();
  Tarvex t({"-listen", LoopbackAddress(port)});
  ASSERT_TRUE(t.WaitReady(port)) << t.Stderr();

  const std::string body =
      R"({"country":"DE","currency":"EUR","full_day":"28.00","partial_day_min8h":"14.00",)"
      R"("arrival_day":"14.00","departure_day":"14.00","valid_from":"2024-01-01T00:00:00Z",)"
      R"("source_regulation":"BRKG"})";
  Client c(port);
  ASSERT_TRUE(c.connected());
  // Asking for 100 Continue tells when the server has read the header and waits for the body.
  ASSERT_TRUE(
      c.Send("POST /admin/per-diem-rates/ HTTP/1.1\r\nHost: localhost\r\n"
             "Content-Type: application/json\r\nExpect: 100-continue\r\n"
             "Content-Length: " +
             std::to_string(body.size()) + "\r\n\r\n"));
  ASSERT_TRUE(c.ReadUntil("\r\n\r\n", kAnswerWithin)) << c.pending();
  ASSERT_EQ(0u, c.pending().find("HTTP/1.1 100 Continue\r\n")) << c.pending();
  const std::size_t interim = c.pending().size();
  ASSERT_TRUE(c.Send(body.substr(0, 40)));

  t.Signal(SIGTERM);
  ASSERT_TRUE(t.WaitStdout("\"msg\":\"tarvex shutting down\"", kExitWithin));
  bool refused = false;
  for (auto until = Clock::now() + 3s; !refused && Clock::now() < until;) {
    Client probe(port);
    refused = !probe.connected() && probe.connectError() == ECONNREFUSED;
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
  t.Signal(SIGTERM);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(t.Running());

  ASSERT_TRUE(c.Send(body.substr(40)));
  ASSERT_TRUE(c.WaitClosed(kAnswerWithin)) << c.pending();
  Response r = ParseReceived(c.pending().substr(interim));
  EXPECT_EQ(201, r.status) << r.raw;
  EXPECT_EQ(std::optional<std::string>("close"), r.Field("Connection"));
  EXPECT_EQ(0u, r.body.find("{\"rate\":{\"rate_id\":\"PDR-1\",\"country\":\"DE\"")) << r.body;

  EXPECT_EQ(std::optional(0), t.ExitCode()) << t.Stderr();
  EXPECT_EQ(std::string::npos, t.Stdout().find("http serve"));
}

// A request still unfinished when the five seconds of grace are over is cut off by the exit,
// which still reports success. Waits out the real grace period.
TEST(LifecycleTest, RequestPastTheGraceIsCutOff) {
  const uint16_t port = FreePort();
  Tarvex t({"-listen", LoopbackAddress(port)});
  ASSERT_TRUE(t.WaitReady(port)) << t.Stderr();

  Client c(port);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(
      c.Send("POST /admin/per-diem-rates/ HTTP/1.1\r\nHost: localhost\r\n"
             "Content-Type: application/json\r\nExpect: 100-continue\r\n"
             "Content-Length: 100\r\n\r\n"));
  ASSERT_TRUE(c.ReadUntil("\r\n\r\n", kAnswerWithin)) << c.pending();
  const std::size_t interim = c.pending().size();
  ASSERT_TRUE(c.Send(R"({"country":)"));

  const auto signalled = Clock::now();
  t.Signal(SIGTERM);
  EXPECT_EQ(std::optional(0), t.ExitCode(15s)) << t.Stderr();
  const auto waited = Clock::now() - signalled;
  EXPECT_GE(waited, 4500ms);
  EXPECT_LT(waited, 10s);
  EXPECT_TRUE(c.WaitClosed(2s));
  EXPECT_EQ("", c.pending().substr(interim));  // no answer to the unfinished request
}

// A client that connects and sends nothing is closed without an answer when the header read
// timeout, five seconds from acceptance, has passed. The real setting, so this takes 5 s.
TEST(LifecycleTest, SilentClientIsClosedAfterTheHeaderTimeout) {
  const uint16_t port = FreePort();
  Tarvex t({"-listen", LoopbackAddress(port)});
  ASSERT_TRUE(t.WaitReady(port)) << t.Stderr();

  Client silent(port);
  ASSERT_TRUE(silent.connected());
  const auto connected = Clock::now();
  EXPECT_TRUE(silent.WaitClosed(15s));
  const auto waited = Clock::now() - connected;
  EXPECT_EQ("", silent.pending());
  EXPECT_GE(waited, 4500ms);
  EXPECT_LT(waited, 10s);
  EXPECT_EQ(200, Exchange(port, Get("/admin/per-diem-rates/")).status);  // others still served

  t.Signal(SIGTERM);
  EXPECT_EQ(std::optional(0), t.ExitCode()) << t.Stderr();
}

}  // namespace
}  // namespace tarvex::e2e
