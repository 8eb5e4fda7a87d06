// What an operator wires into their systems, seen from outside: the health listener of
// -metrics, systemd's readiness through NOTIFY_SOCKET, and the warnings at start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/backends.h"
#include "e2e/harness.h"

namespace tarvex::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The service manager's end of NOTIFY_SOCKET: a datagram socket the test owns, in a directory
// of its own.
class NotifySocket {
 public:
  NotifySocket() {
    char d[] = "/tmp/tarvex-e2e-notify.XXXXXX";
    if (::mkdtemp(d) == nullptr) return;
    dir = d;
    path = dir + "/notify";
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~NotifySocket() {
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // Starts tarvex with NOTIFY_SOCKET naming this socket.
  Tarvex Start(const std::vector<std::string>& args) const {
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    Tarvex t(args);
    ::unsetenv("NOTIFY_SOCKET");
    return t;
  }

  // The next message, or "" when none comes within `limit`.
  std::string Next(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return "";
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n <= 0 ? "" : std::string(buf, static_cast<std::size_t>(n));
  }

  bool bound = false;

 private:
  std::string dir, path;
  int fd = -1;
};

// Waits until the health listener answers on `port`.
bool waitAnswering(Tarvex& t, uint16_t port) {
  const auto until = Clock::now() + kStartWithin;
  while (Clock::now() < until && t.Running()) {
    if (Client(port).connected()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// /readyz on `port`, asked until it answers `status` with a body that begins with `body`:
// readiness follows a moment after the listener answers, as do the database's first answer
// and a failure to serve. The last answer.
Response readyz(uint16_t port, int status, std::string_view body) {
  Response ready;
  const auto until = Clock::now() + kAnswerWithin;
  do {
    ready = Exchange(port, Get("/readyz"));
    if (ready.status == status && ready.body.starts_with(body)) break;
    std::this_thread::sleep_for(50ms);
  } while (Clock::now() < until);
  return ready;
}

// `promtool check metrics` on `text`: its complaints, "" when it has none.
std::string promtoolComplaints(const std::string& text) {
  char path[] = "/tmp/tarvex-e2e-metrics.XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  const std::string out = std::string(path) + ".out";
  const int status =
      std::system(("promtool check metrics <" + std::string(path) + " >" + out + " 2>&1").c_str());
  std::ifstream in(out);
  std::string said((std::istreambuf_iterator<char>(in)), {});
  ::unlink(path);
  ::unlink(out.c_str());
  if (!written) return "write failed";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "status " + std::to_string(status) + ": " + said;
  return said;
}

TEST(MetricsListenerTest, ServesMetricsLivezAndReadyz) {
  const uint16_t api = FreePort(), health = FreePort();
  Tarvex t({"-listen", LoopbackAddress(api), "-metrics", LoopbackAddress(health)});
  ASSERT_TRUE(t.WaitReady(api)) << t.Stderr();
  ASSERT_TRUE(waitAnswering(t, health)) << t.Stderr();

  EXPECT_EQ(200, Exchange(api, Get("/admin/per-diem-rates/")).status);
  EXPECT_EQ(404, Exchange(api, Get("/admin/per-diem-rates/PDR-1")).status);
  EXPECT_EQ(404, Exchange(api, Get("/admin/per-diem-rates/PDR-2")).status);
  EXPECT_EQ(405, Exchange(api,
                          "DELETE /admin/per-diem-rates/ HTTP/1.1\r\nHost: localhost\r\n"
                          "Connection: close\r\n\r\n")
                     .status);
  EXPECT_EQ(404, Exchange(api, Get("/elsewhere")).status);

  Response live = Exchange(health, Get("/livez"));
  EXPECT_EQ(200, live.status);
  Response ready = readyz(health, 200, "ok\n");
  EXPECT_EQ(200, ready.status);
  EXPECT_EQ("ok\n", ready.body);

  Response m = Exchange(health, Get("/metrics"));
  ASSERT_EQ(200, m.status);
  EXPECT_EQ(std::optional<std::string>("text/plain; version=0.0.4; charset=utf-8"),
            m.Field("Content-Type"));
  for (const char* line : {
           "\ntarvex_http_requests_total{route=\"/admin/per-diem-rates/\",method=\"GET\","
           "code=\"200\"} 1\n",
           "\ntarvex_http_requests_total{route=\"/admin/per-diem-rates/{rate_id}\","
           "method=\"GET\",code=\"404\"} 2\n",
           // No route takes DELETE: the mux's own 405 is counted as "other".
           "\ntarvex_http_requests_total{route=\"other\",method=\"other\",code=\"405\"} 1\n",
           "\ntarvex_http_requests_total{route=\"other\",method=\"GET\",code=\"404\"} 1\n",
           "\ntarvex_http_request_duration_seconds_count{route=\"/admin/per-diem-rates/"
           "{rate_id}\"} "
           "2\n",
           "\ntarvex_build_info{version=\"" TARVEX_VERSION "\",store=\"memory\"} 1\n",
           "\ntarvex_http_refusals_total{kind=\"off_loopback\"} 0\n",
           "\ntarvex_diagnostics_suppressed_total 0\n",
           "\nprocess_cpu_seconds_total ",
           "\nprocess_resident_memory_bytes ",
           "\nprocess_open_fds ",
       }) {
    EXPECT_THAT(m.body, HasSubstr(line));
  }
  // Routes never asked for show no series.
  EXPECT_THAT(m.body, Not(HasSubstr("route=\"/admin/per-diem-rates/\",method=\"POST\",code=")));
  EXPECT_EQ("", promtoolComplaints(m.body)) << m.body;

  t.Signal(SIGTERM);
  EXPECT_EQ(std::optional(0), t.ExitCode());
}

// /metrics on `port`, asked until its body holds every one of `lines`; the last body.
std::string metricsHolding(uint16_t port, const std::vector<std::string>& lines) {
  std::string body;
  const auto until = Clock::now() + kAnswerWithin;
  do {
    body = Exchange(port, Get("/metrics")).body;
    bool all = true;
    for (const std::string& l : lines) all = all && body.find(l) != std::string::npos;
    if (all) break;
    std::this_thread::sleep_for(50ms);
  } while (Clock::now() < until);
  return body;
}

const std::string kObservedOpenRate =
    R"({"country":"DE","city":"Jena","currency":"EUR","full_day":"28.00",)"
    R"("partial_day_min8h":"14.00","arrival_day":"14.00","departure_day":"14.00",)"
    R"("valid_from":"2024-01-01T00:00:00Z","source_regulation":"BRKG"})";
const std::string kObservedPastRate =
    R"({"country":"DE","city":"Gera","currency":"EUR","full_day":"28.00",)"
    R"("partial_day_min8h":"14.00","arrival_day":"14.00","departure_day":"14.00",)"
    R"("valid_from":"2020-01-01T00:00:00Z","valid_to":"2020-12-31T00:00:00Z",)"
    R"("source_regulation":"BRKG"})";

// The API listener's connections as they are, the answers the server gave without a route,
// and the rates stored by state, as an active-only listing would count them.
TEST(MetricsListenerTest, CountsConnectionsTheServersOwnAnswersAndTheRatesStored) {
  const uint16_t api = FreePort(), health = FreePort();
  Tarvex t({"-listen", LoopbackAddress(api), "-metrics", LoopbackAddress(health)});
  ASSERT_TRUE(t.WaitReady(api)) << t.Stderr();
  ASSERT_TRUE(waitAnswering(t, health)) << t.Stderr();
  std::string m = metricsHolding(health, {"\ntarvex_rates_stored{state=\"active\"} 0\n",
                                          "\ntarvex_rates_stored{state=\"retired\"} 0\n",
                                          "\ntarvex_http_connections_open 0\n"});
  EXPECT_THAT(m, HasSubstr("\ntarvex_http_connections_open 0\n")) << m;

  EXPECT_EQ(201, Exchange(api, PostJSON("/admin/per-diem-rates/", kObservedOpenRate)).status);
  EXPECT_EQ(201, Exchange(api, PostJSON("/admin/per-diem-rates/", kObservedPastRate)).status);
  EXPECT_EQ(400, Exchange(api, "GET / HTTP/1.1 extra\r\nHost: localhost\r\n\r\n").status);
  Client kept(api);
  ASSERT_TRUE(kept.Send("HEAD /admin/per-diem-rates/ HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(kept.Read(true));

  const std::vector<std::string> want = {
      "\ntarvex_rates_stored{state=\"active\"} 1\n",
      "\ntarvex_rates_stored{state=\"retired\"} 1\n",
      "\ntarvex_http_connections_open 1\n",
      "\ntarvex_http_connections_idle 1\n",
      // The server's own 400 took no route, and the request line that it could not read has
      // no method to name.
      "\ntarvex_http_requests_total{route=\"other\",method=\"other\",code=\"400\"} 1\n",
      "\ntarvex_http_refusals_total{kind=\"limit\"} 0\n",
  };
  m = metricsHolding(health, want);
  for (const std::string& line : want) EXPECT_THAT(m, HasSubstr(line));
  EXPECT_EQ("", promtoolComplaints(m)) << m;
  Response active = Exchange(api, Get("/admin/per-diem-rates/?active_only=true"));
  EXPECT_THAT(active.body, HasSubstr("\"city\":\"Jena\""));
  EXPECT_THAT(active.body, Not(HasSubstr("\"city\":\"Gera\"")));

  kept.Close();
  m = metricsHolding(health,
                     {"\ntarvex_http_connections_open 0\n", "\ntarvex_http_connections_idle 0\n"});
  EXPECT_THAT(m, HasSubstr("\ntarvex_http_connections_idle 0\n")) << m;
  EXPECT_THAT(m, HasSubstr("\ntarvex_http_connections_open 0\n")) << m;

  t.Signal(SIGTERM);
  EXPECT_EQ(std::optional(0), t.ExitCode());
}

TEST(MetricsListenerTest, NotReadyWhileServingHasFailed) {
  // The API's address is taken by a listener of the test's own.
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(0, ::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, ::listen(taken, 1));
  ASSERT_EQ(0, ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len));
  const uint16_t health = FreePort();
  Tarvex t({"-listen", LoopbackAddress(ntohs(a.sin_port)), "-metrics", LoopbackAddress(health)});
  ASSERT_TRUE(t.WaitStdout("\"msg\":\"http serve\"")) << t.Stdout() << t.Stderr();
  ASSERT_TRUE(waitAnswering(t, health));
  Response ready = readyz(health, 503, "serving failed: ");
  EXPECT_EQ(503, ready.status);
  EXPECT_THAT(ready.body, ::testing::StartsWith("serving failed: listen tcp 127.0.0.1:"));
  EXPECT_EQ(200, Exchange(health, Get("/livez")).status);
  t.Signal(SIGTERM);
  EXPECT_EQ(std::optional(0), t.ExitCode());
  ::close(taken);
}

// On PostgreSQL, ready only while the database answers: a register that exists is ready, one
// whose database does not exist is not, and says why.
TEST(MetricsListenerPostgreSQLTest, ReadyOnlyWhileTheDatabaseAnswers) {
  const std::string missing = Cluster().Conninfo("absent" + std::to_string(::getpid()));
  const struct {
    const char* name;
    std::vector<std::string> store;
    int status;
    std::string body;
    bool counted;  // the rates stored by state are shown
  } cases[] = {
      {"a register", FreshRegister(Backend::PostgreSQL), 200, "ok\n", true},
      {"no database",
       {"-store", "postgres", "-postgres", missing},
       503,
       "database unavailable: ",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t api = FreePort(), health = FreePort();
    std::vector<std::string> args = {"-listen", LoopbackAddress(api), "-metrics",
                                     LoopbackAddress(health)};
    args.insert(args.end(), c.store.begin(), c.store.end());
    Tarvex t(args);
    ASSERT_TRUE(t.WaitReady(api)) << t.Stderr();
    ASSERT_TRUE(waitAnswering(t, health));
    Response ready = readyz(health, c.status, c.body);
    EXPECT_EQ(c.status, ready.status) << ready.body;
    EXPECT_EQ(0u, ready.body.find(c.body)) << ready.body;
    const std::string m = Exchange(health, Get("/metrics")).body;
    EXPECT_THAT(
        m, HasSubstr("\ntarvex_build_info{version=\"" TARVEX_VERSION "\",store=\"postgres\"} 1\n"));
    // A count the database could not give is no series, not a stale or made-up one.
    if (c.counted) {
      EXPECT_THAT(m, HasSubstr("\ntarvex_rates_stored{state=\"active\"} 0\n"));
    } else {
      EXPECT_THAT(m, Not(HasSubstr("\ntarvex_rates_stored{")));
    }
    t.Signal(SIGTERM);
    EXPECT_EQ(std::optional(0), t.ExitCode());
  }
}

TEST(ReadinessTest, ToldToTheServiceManager) {
  NotifySocket manager;
  ASSERT_TRUE(manager.bound);
  const uint16_t port = FreePort();
  Tarvex t = manager.Start({"-listen", LoopbackAddress(port)});
  EXPECT_EQ("READY=1\nSTATUS=serving", manager.Next());
  ASSERT_TRUE(t.WaitReady(port));
  t.Signal(SIGTERM);
  EXPECT_EQ("STOPPING=1\nSTATUS=shutting down", manager.Next());
  EXPECT_EQ(std::optional(0), t.ExitCode());
}

// A start whose bind fails never becomes ready: systemd then fails the unit, and
// Restart=on-failure can act.
TEST(ReadinessTest, AFailedBindIsNeverReady) {
  NotifySocket manager;
  ASSERT_TRUE(manager.bound);
  const uint16_t port = FreePort();
  Tarvex first({"-listen", LoopbackAddress(port)});
  ASSERT_TRUE(first.WaitReady(port));
  Tarvex second = manager.Start({"-listen", LoopbackAddress(port)});
  const std::string said = manager.Next();
  EXPECT_THAT(said, ::testing::StartsWith("STATUS=serving failed: listen tcp 127.0.0.1:"));
  EXPECT_THAT(said, HasSubstr("address already in use"));
  second.Signal(SIGTERM);
  EXPECT_EQ("STOPPING=1\nSTATUS=shutting down", manager.Next());
  EXPECT_EQ(std::optional(0), second.ExitCode());
  first.Signal(SIGTERM);
  EXPECT_EQ(std::optional(0), first.ExitCode());
}

TEST(StartWarningsTest, SaysWhatIsIgnoredOrAPlaceholder) {
  const struct {
    std::vector<std::string> args;
    std::string warning;
  } cases[] = {
      {{"listen", "127.0.0.1:9"},
       "tarvex: ignoring argument \"listen\": options come first, each with a dash\n"
       "tarvex: ignoring argument \"127.0.0.1:9\": options come first, each with a dash\n"},
      {{"-store", "postgres"},
       "tarvex: -store postgres without -postgres is the placeholder store, which refuses every "
       "request; name the database with -postgres\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    const uint16_t port = FreePort();
    std::vector<std::string> args = {"-listen", LoopbackAddress(port)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Tarvex t(args);
    ASSERT_TRUE(t.WaitReady(port));  // still serving
    t.Signal(SIGTERM);
    EXPECT_EQ(std::optional(0), t.ExitCode());
    EXPECT_EQ(c.warning, t.Stderr());
  }
}

}  // namespace
}  // namespace tarvex::e2e
