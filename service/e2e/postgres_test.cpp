// The PostgreSQL backend seen from outside the process: rates outlive tarvex, the database
// holds them and their history, a database that cannot be reached is answered within a bounded
// time and used as soon as it can be, and a password in -postgres appears nowhere.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "e2e/backends.h"
#include "e2e/harness.h"
#include "e2e/load_helpers.h"

namespace tarvex::e2e {
namespace {

constexpr std::string_view kPassword = "hunter2-e2e";
const std::string kUnavailableLine = "\"level\":\"ERROR\",\"msg\":\"database unavailable\"";
const std::string kAvailableLine = "\"level\":\"INFO\",\"msg\":\"database available again\"}";

// Stops `t` with SIGTERM and expects the ordinary exit.
void stop(std::optional<Tarvex>& t) {
  t->Signal(SIGTERM);
  EXPECT_EQ(std::optional(0), t->ExitCode()) << t->Stderr();
}

std::string create(std::string_view body) {
  return Request("POST", kRatesPath, true, "application/json", body);
}

int countOf(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size()))
    ++n;
  return n;
}

// A second tarvex on the same database sees the same rates byte for byte, and continues the
// ids where the first left off: a refused creation took no number, then or now.
TEST(PostgreSQLProcessTest, RatesOutliveTheProcessAndIdsContinue) {
  const std::vector<std::string> store = FreshRegister(Backend::PostgreSQL);
  const std::string berlin = RateJSON("DE", "Berlin", 19723, std::nullopt);
  const std::string paris = RateJSON("FR", "", 19723, 20088, "Décret n° 2006-781");

  std::optional<Tarvex> first;
  uint16_t port = 0;
  ASSERT_TRUE(StartTarvex(first, port, store)) << first->Stdout() << first->Stderr();
  ASSERT_EQ(201, Exchange(port, create(berlin)).status);
  ASSERT_EQ(409, Exchange(port, create(berlin)).status);
  ASSERT_EQ(201, Exchange(port, create(paris)).status);
  Response retired = Exchange(port, Request("POST", "/admin/per-diem-rates/PDR-1/retire", true,
                                            "application/json", R"({"valid_to":"2099-12-31"})"));
  ASSERT_EQ(200, retired.status) << retired.body;
  Response before = Exchange(port, Request("GET", kRatesPath, true));
  ASSERT_EQ(200, before.status);
  stop(first);

  std::optional<Tarvex> second;
  ASSERT_TRUE(StartTarvex(second, port, store)) << second->Stdout() << second->Stderr();
  EXPECT_EQ(before.body, Exchange(port, Request("GET", kRatesPath, true)).body);
  EXPECT_EQ(retired.body, Exchange(port, Request("GET", "/admin/per-diem-rates/PDR-1", true)).body);
  EXPECT_EQ(409, Exchange(port, create(berlin)).status);
  Response next = Exchange(port, create(RateJSON("DE", "Bonn", 19723, std::nullopt)));
  EXPECT_EQ(201, next.status) << next.body;
  EXPECT_NE(std::string::npos, next.body.find("\"rate_id\":\"PDR-3\"")) << next.body;
  stop(second);
}

// The schema is made at start, before any request.
TEST(PostgreSQLProcessTest, SchemaIsMadeAtStart) {
  std::string conninfo;
  const std::vector<std::string> store = FreshRegister(Backend::PostgreSQL, &conninfo);
  std::optional<Tarvex> t;
  uint16_t port = 0;
  ASSERT_TRUE(StartTarvex(t, port, store)) << t->Stdout() << t->Stderr();
  std::string tables;
  for (const auto until = Clock::now() + 10s; Clock::now() < until;) {
    tables = platform::pg::TestCluster::Query(
        conninfo,
        "SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables WHERE tablename "
        "LIKE 'per_diem%' OR tablename = 'tarvex_schema_migrations'");
    if (!tables.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ("per_diem_rate_history,per_diem_rate_seq,per_diem_rates,tarvex_schema_migrations",
            tables);
  stop(t);
}

// What an auditor reads straight from the database after a create and a retire: the rate
// under its id, and one history row per change with the principal and the values before and
// after.
TEST(PostgreSQLProcessTest, TheDatabaseHoldsTheRatesAndTheirHistory) {
  std::string conninfo;
  const std::vector<std::string> store = FreshRegister(Backend::PostgreSQL, &conninfo);
  std::optional<Tarvex> t;
  uint16_t port = 0;
  ASSERT_TRUE(StartTarvex(t, port, store)) << t->Stdout() << t->Stderr();
  ASSERT_EQ(201, Exchange(port, create(RateJSON("AT", "", 19723, std::nullopt))).status);
  ASSERT_EQ(409, Exchange(port, create(RateJSON("AT", "", 19800, std::nullopt))).status);
  ASSERT_EQ(200, Exchange(port, Request("POST", "/admin/per-diem-rates/PDR-1/retire", true,
                                        "application/json", R"({"valid_to":"2099-12-31"})"))
                     .status);
  stop(t);

  using platform::pg::TestCluster;
  EXPECT_EQ("5", TestCluster::Query(conninfo, "SELECT max(version) FROM tarvex_schema_migrations"));
  EXPECT_EQ("1", TestCluster::Query(conninfo, "SELECT count(*) FROM per_diem_rates"));
  EXPECT_EQ("AT", TestCluster::Query(conninfo,
                                     "SELECT convert_from(country, 'UTF8') FROM per_diem_rates"));
  // valid_to_s: seconds from 0001-01-01T00:00:00Z to 2099-12-31T00:00:00Z.
  EXPECT_EQ("PDR-1 create - -; PDR-1 retire - 66237955200",
            TestCluster::Query(conninfo,
                               "SELECT string_agg(rate_id || ' ' || action || ' ' || "
                               "coalesce(before->>'valid_to_s', '-') || ' ' || "
                               "coalesce(after->>'valid_to_s', '-'), '; ' ORDER BY change_id) "
                               "FROM per_diem_rate_history"));
  const passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(nullptr, pw);
  EXPECT_EQ(std::string(pw->pw_name) + "," + pw->pw_name,
            TestCluster::Query(conninfo,
                               "SELECT string_agg(convert_from(principal, 'UTF8'), ',' ORDER BY "
                               "change_id) FROM per_diem_rate_history"));
  // And through the readable views, in SQL's own types.
  EXPECT_EQ(std::string("AT 28.00 2099-12-31 00:00:00+00; create ") + pw->pw_name + " -; retire " +
                pw->pw_name + " 2099-12-31T00:00:00+00:00",
            TestCluster::Query(
                conninfo,
                "SET TIME ZONE 'UTC';"
                " SELECT (SELECT concat_ws(' ', country, full_day + 0,"
                " coalesce(valid_to::text, 'open')) FROM per_diem_rates_readable"
                " WHERE rate_id = 'PDR-1') || '; ' || string_agg(concat_ws(' ', action,"
                " performed_by, coalesce(after->>'valid_to', '-')), '; ' ORDER BY change_id)"
                " FROM per_diem_rate_history_readable WHERE rate_id = 'PDR-1'"));
  // The history takes no change of its own.
  EXPECT_NE("", TestCluster::Exec(conninfo, "DELETE FROM per_diem_rate_history"));
  EXPECT_NE("", TestCluster::Exec(conninfo, "UPDATE per_diem_rate_history SET action = 'x'"));
}

// A loopback port that takes connections into its backlog and never answers: a database
// server that hangs.
class SilentServer {
 public:
  SilentServer() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::listen(fd, 64) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~SilentServer() {
    if (fd >= 0) ::close(fd);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  uint16_t port = 0;

 private:
  int fd = -1;
};

// A database that never answers: tarvex starts and serves, each request that needs the
// database is answered 500 within the connect timeout and a margin, the line of the database
// becoming unavailable is written once, and the password of -postgres is nowhere.
TEST(PostgreSQLFaultTest, HangingDatabaseIsAnsweredWithinBoundedTime) {
  SilentServer silent;
  ASSERT_NE(0, silent.port);
  const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(silent.port) +
                               " user=tarvex dbname=tarvex password=" + std::string(kPassword);
  std::optional<Tarvex> t;
  uint16_t port = 0;
  ASSERT_TRUE(StartTarvex(t, port, {"-store", "postgres", "-postgres", conninfo}))
      << t->Stdout() << t->Stderr();

  std::string bodies;
  const std::string requests[] = {
      Request("GET", kRatesPath, true),
      Request("GET", "/admin/per-diem-rates/PDR-1", true),
      create(RateJSON("DE", "", 19723, std::nullopt)),
      Request("POST", "/admin/per-diem-rates/PDR-1/retire", true, "application/json",
              R"({"valid_to":"2030-12-31"})"),
      Request("GET", kRatesPath, true),
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    const auto began = Clock::now();
    Response r = Exchange(port, request);
    const auto took = Clock::now() - began;
    EXPECT_EQ(503, r.status) << r.raw;
    EXPECT_EQ(std::optional<std::string>("1"), r.Field("Retry-After"));
    EXPECT_EQ(std::optional<std::string>("application/json"), r.Field("Content-Type"));
    EXPECT_EQ(0u, r.body.find("{\"error\":\"per_diem_rate: database unavailable: ")) << r.body;
    EXPECT_LT(took, 8s);
    bodies += r.body;
  }
  EXPECT_NE(std::string::npos, bodies.find("timed out")) << bodies;
  // The process still serves what needs no database.
  EXPECT_EQ(404, Exchange(port, Request("GET", "/elsewhere", true)).status);

  stop(t);
  EXPECT_EQ(1, countOf(t->Stdout(), kUnavailableLine)) << t->Stdout();
  for (const std::string& text : {bodies, t->Stdout(), t->Stderr()})
    EXPECT_EQ(std::string::npos, text.find(kPassword)) << text;
}

// A database that does not exist yet: refused at once, written as unavailable once; once it
// exists, the next request after the backoff is served and the line of its return is written,
// all without a restart of tarvex.
TEST(PostgreSQLFaultTest, DatabaseThatAppearsLaterIsUsedWithoutARestart) {
  const std::string name = "late" + std::to_string(::getpid());
  const std::string conninfo = Cluster().Conninfo(name) + " password=" + std::string(kPassword);
  std::optional<Tarvex> t;
  uint16_t port = 0;
  ASSERT_TRUE(StartTarvex(t, port, {"-store", "postgres", "-postgres", conninfo}))
      << t->Stdout() << t->Stderr();
  // Known at start, before any request.
  EXPECT_TRUE(t->WaitStdout(kUnavailableLine, 5s)) << t->Stdout();

  std::string bodies;
  for (int i = 0; i < 3; ++i) {
    Response r = Exchange(port, Request("GET", kRatesPath, true));
    EXPECT_EQ(503, r.status) << r.raw;
    EXPECT_EQ(0u, r.body.find("{\"error\":\"per_diem_rate: database unavailable: ")) << r.body;
    bodies += r.body;
  }
  ASSERT_EQ("", platform::pg::TestCluster::Exec(Cluster().Conninfo(), "CREATE DATABASE " + name));

  // Reconnection backs off a few seconds at most.
  Response r;
  const auto until = Clock::now() + 15s;
  while (Clock::now() < until) {
    r = Exchange(port, Request("GET", kRatesPath, true));
    if (r.status == 200) break;
    bodies += r.body;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(200, r.status) << r.raw;
  EXPECT_EQ(201, Exchange(port, create(RateJSON("DE", "", 19723, std::nullopt))).status);

  stop(t);
  EXPECT_EQ(1, countOf(t->Stdout(), kUnavailableLine)) << t->Stdout();
  EXPECT_EQ(1, countOf(t->Stdout(), kAvailableLine)) << t->Stdout();
  EXPECT_LT(t->Stdout().find(kUnavailableLine), t->Stdout().find(kAvailableLine));
  // The cause goes under the key of the process's other failure lines.
  EXPECT_NE(std::string::npos,
            t->Stdout().find(kUnavailableLine + ",\"err\":\"connection to server on socket "))
      << t->Stdout();
  for (const std::string& text : {bodies, t->Stdout(), t->Stderr()})
    EXPECT_EQ(std::string::npos, text.find(kPassword)) << text;
}

}  // namespace
}  // namespace tarvex::e2e
