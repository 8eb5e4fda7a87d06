#include "platform/pg/pool.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/metrics/health.h"
#include "platform/metrics/registry.h"
#include "platform/pg/conn.h"
#include "platform/runtime/io_thread.h"
#include "testing/pg/cluster.h"

namespace tarvex::platform::pg {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace metrics = platform::metrics;

class PgTest : public ::testing::Test {
 protected:
  void SetUp() override { conninfo = TestCluster::Shared().NewDatabase(); }

  std::unique_ptr<Connection> connect(Duration timeout = 3s) {
    auto c = runner.Run(Connection::Connect(runner.Io(), conninfo, timeout));
    EXPECT_TRUE(c.has_value()) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }

  TaskRunner runner;
  std::string conninfo;
};

TEST_F(PgTest, BinaryParametersAndResultsKeepEveryByte) {
  auto c = connect();
  ASSERT_TRUE(c);
  std::vector<std::string> statements = {"SELECT $1::bytea, $2::int8, $3::int4, $4::bytea IS NULL"};
  Error err = runner.Run(c->Setup(statements, 5s));
  ASSERT_TRUE(err.ok()) << err.text();
  const std::string bytes("a\0b\xff\xfe", 5);
  struct Case {
    int64_t i8;
    int32_t i4;
  };
  for (Case k : {Case{0, 0}, Case{-1, -1}, Case{INT64_MAX, INT32_MIN}, Case{INT64_MIN, 7}}) {
    Params p;
    p.Bytes(bytes).Int8(k.i8).Int4(k.i4).Null();
    Outcome o = runner.Run(c->Exec(0, p, 5s));
    ASSERT_TRUE(o.error.ok()) << o.error.text();
    ASSERT_TRUE(o.result.ok()) << o.result.message();
    ASSERT_EQ(1, o.result.rows());
    EXPECT_EQ(bytes, o.result.bytes(0, 0));
    EXPECT_EQ(k.i8, o.result.int8(0, 1));
    EXPECT_EQ(k.i4, o.result.int4(0, 2));
    EXPECT_TRUE(o.result.boolean(0, 3));
  }
}

TEST_F(PgTest, SqlErrorsComeBackWithTheirState) {
  auto c = connect();
  ASSERT_TRUE(c);
  Outcome o = runner.Run(c->Simple("SELECT 1/0", 5s));
  ASSERT_TRUE(o.error.ok());
  EXPECT_FALSE(o.result.ok());
  EXPECT_EQ("22012", o.result.sqlState());
  EXPECT_TRUE(c->usable());  // a refused statement leaves the session usable
  Outcome again = runner.Run(c->Simple("SELECT 1; SELECT 2", 5s));
  EXPECT_TRUE(again.result.ok()) << again.result.message();
}

TEST_F(PgTest, StatementTimeoutEndsALongStatement) {
  auto c = connect();
  ASSERT_TRUE(c);
  Error err = runner.Run(c->Setup({"SELECT pg_sleep(30)"}, 300ms));
  ASSERT_TRUE(err.ok()) << err.text();
  const auto start = std::chrono::steady_clock::now();
  Outcome o = runner.Run(c->Exec(0, Params(), 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(o.error.ok()) << o.error.text();
  EXPECT_EQ("57014", o.result.sqlState());  // query_canceled
}

TEST_F(PgTest, ClientDeadlineClosesAConnectionThatDoesNotAnswer) {
  auto c = connect();
  ASSERT_TRUE(c);
  Outcome o = runner.Run(c->Simple("SELECT pg_sleep(30)", 300ms));
  ASSERT_FALSE(o.error.ok());
  EXPECT_THAT(o.error.text(), HasSubstr("did not answer within 0.3s"));
  EXPECT_TRUE(o.mayHaveRun);
  EXPECT_FALSE(c->usable());
}

// Waits on one thread with different deadlines: each ends at its own, a later wait with an
// earlier deadline included, and a wait not yet due goes on to its answer.
TEST_F(PgTest, EachWaitEndsAtItsOwnDeadline) {
  auto slow = connect();
  auto hung = connect();
  ASSERT_TRUE(slow && hung);
  Task<Outcome> answered = slow->Simple("SELECT pg_sleep(1)", 20s);
  Task<Outcome> abandoned = hung->Simple("SELECT pg_sleep(30)", 300ms);
  int finished = 0;
  std::vector<int> order;
  struct Done {
    int* finished;
    std::vector<int>* order;
    int which;
  };
  Done a{&finished, &order, 1}, b{&finished, &order, 2};
  auto note = [](void* p) {
    auto* d = static_cast<Done*>(p);
    ++*d->finished;
    d->order->push_back(d->which);
  };
  if (answered.Start(runner.Io(), note, &a)) note(&a);
  if (abandoned.Start(runner.Io(), note, &b)) note(&b);
  const auto until = std::chrono::steady_clock::now() + 25s;
  runner.RunUntil([&] { return finished == 2 || std::chrono::steady_clock::now() > until; });
  ASSERT_EQ(2, finished);
  EXPECT_EQ((std::vector<int>{2, 1}), order);
  Outcome late = abandoned.Result();
  ASSERT_FALSE(late.error.ok());
  EXPECT_THAT(late.error.text(), HasSubstr("did not answer within 0.3s"));
  EXPECT_FALSE(hung->usable());
  Outcome ok = answered.Result();
  EXPECT_TRUE(ok.error.ok()) << ok.error.text();
  EXPECT_TRUE(slow->usable());
}

// A listening socket on 127.0.0.1 that nobody accepts on: the kernel completes the handshake
// and the startup message goes unanswered.
class SilentServer {
 public:
  SilentServer() : fd(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    EXPECT_EQ(0, listen(fd, 8));
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~SilentServer() { close(fd); }
  std::string Conninfo() const {
    return "host=127.0.0.1 port=" + std::to_string(port) + " user=x dbname=x";
  }

 private:
  int fd;
  int port = 0;
};

TEST_F(PgTest, ConnectTimesOutOnAServerThatNeverAnswers) {
  SilentServer silent;
  const auto start = std::chrono::steady_clock::now();
  auto c = runner.Run(Connection::Connect(runner.Io(), silent.Conninfo(), 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ("connecting to the database timed out after 0.3s", c.error().text());
}

TEST_F(PgTest, ConnectFailsWithLibpqsMessage) {
  auto c = runner.Run(Connection::Connect(runner.Io(), "host=/nonexistent-dir port=5432", 3s));
  ASSERT_FALSE(c.has_value());
  EXPECT_THAT(c.error().text(), HasSubstr("/nonexistent-dir"));
}

// Collects the log lines of a pool.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  Logger log{[this](std::string_view l) {
    std::scoped_lock lock(mu);
    lines.emplace_back(l);
  }};
  int count(std::string_view msg) {
    std::scoped_lock lock(mu);
    int n = 0;
    for (const std::string& l : lines)
      n += l.find("\"msg\":\"" + std::string(msg) + "\"") != l.npos;
    return n;
  }
};

using Clock = std::chrono::steady_clock;

// The process's database report, read back through a registry of the test's own, and the
// status lines it told.
struct Report {
  static Report& Get() {
    static Report* r = new Report;
    return *r;
  }
  // The value of `series` (its name and labels as exposed), 0 while it is not shown.
  double value(std::string_view series) const {
    const std::string text = registry.Expose();
    const std::string head = std::string(series) + ' ';
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      std::string_view line(text.data() + at, end - at);
      if (line.starts_with(head)) return std::stod(std::string(line.substr(head.size())));
      at = end + 1;
    }
    return 0;
  }
  int told(std::string_view status) {
    std::scoped_lock lock(mu);
    return static_cast<int>(std::count(statuses.begin(), statuses.end(), status));
  }
  metrics::Registry registry;
  metrics::Health health;
  std::mutex mu;
  std::vector<std::string> statuses;  // guarded by mu

 private:
  Report() {
    health.ExpectDatabase(std::chrono::seconds(5));
    health.Listening();
    metrics::Database().Connect(registry, health, [this](std::string_view line) {
      std::scoped_lock lock(mu);
      statuses.emplace_back(line);
    });
  }
};

// One statement on a connection of `pool`, with one deadline for the connection and the
// statement, as the store runs it.
Task<std::expected<int64_t, Error>> Query(Pool* pool, boost::asio::io_context* io, int64_t v,
                                          Duration budget = 5s,
                                          Pool::Purpose purpose = Pool::Purpose::kWrite) {
  const auto deadline = Clock::now() + budget;
  auto lease = co_await pool->Acquire(*io, purpose, deadline);
  if (!lease) co_return std::unexpected(lease.error());
  Params p;
  p.Int8(v);
  Outcome out = co_await (*lease)->Exec(0, p, std::max<Duration>(deadline - Clock::now(), 1ms));
  if (!out.error.ok()) co_return std::unexpected(out.error);
  if (!out.result.ok()) co_return std::unexpected(Error::New(out.result.message()));
  co_return out.result.int8(0, 0);
}

// The pool's sessions in the database `conninfo` names (they call themselves tarvex).
int Sessions(const std::string& conninfo) {
  return std::stoi(TestCluster::Query(
      conninfo,
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
      "application_name = 'tarvex'"));
}

// Starts `task` on `runner` and counts it in `finished` when it ends.
template <class T>
void StartCounted(TaskRunner& runner, Task<T>& task, int* finished) {
  if (task.Start(runner.Io(), [](void* f) { ++*static_cast<int*>(f); }, finished)) ++*finished;
}

TEST_F(PgTest, PoolRecoversFromARestartAndLogsTheOutageOnce) {
  Report& report = Report::Get();
  const double statements = report.value("tarvex_db_statement_duration_seconds_count");
  const double outages = report.value("tarvex_db_unavailable_total");
  const int toldDown = report.told("database unavailable"), toldUp = report.told("serving");
  Lines lines;
  PoolOptions o;
  o.conninfo = conninfo;
  o.statements = {"SELECT $1::int8 + 1"};
  o.log = &lines.log;
  o.connectTimeout = 1s;
  Pool pool(o);
  auto* io = &runner.Io();
  ASSERT_EQ(2, runner.Run(Query(&pool, io, 1)).value_or(-1));
  // The statement is counted and timed; its connection went back to the idle ones.
  EXPECT_EQ(statements + 1, report.value("tarvex_db_statement_duration_seconds_count"));
  EXPECT_EQ(1, report.value(R"(tarvex_db_pool_connections{state="idle"})"));
  EXPECT_EQ(0, report.value(R"(tarvex_db_pool_connections{state="in_use"})"));
  EXPECT_EQ(0, report.value(R"(tarvex_db_pool_connections{state="opening"})"));
  EXPECT_FALSE(report.health.DatabaseStale());

  // A restart while the connection is idle: the pool notices and opens a new one.
  TestCluster::Shared().Restart();
  auto after = runner.Run(Query(&pool, io, 2));
  ASSERT_TRUE(after.has_value()) << after.error().text();
  EXPECT_EQ(3, *after);
  EXPECT_EQ(0, lines.count(kUnavailableLine));

  TestCluster::Shared().Stop();
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    auto down = runner.Run(Query(&pool, io, 3));
    EXPECT_LT(Clock::now() - start, 3s);
    ASSERT_FALSE(down.has_value());
    EXPECT_THAT(down.error().text(), HasSubstr("database unavailable: "));
    EXPECT_TRUE(Is(down.error(), ErrNoConnection));
  }
  EXPECT_EQ(1, lines.count(kUnavailableLine));
  EXPECT_LE(pool.RetryAfter(), o.maxRetry);
  // One outage, counted once and told once; no connection is held while the database is away
  // (the probe's attempt may be opening one).
  EXPECT_EQ(outages + 1, report.value("tarvex_db_unavailable_total"));
  EXPECT_EQ(toldDown + 1, report.told("database unavailable"));
  EXPECT_THAT(report.health.NotReady(), HasSubstr("database unavailable"));
  EXPECT_EQ(0, report.value(R"(tarvex_db_pool_connections{state="idle"})"));
  EXPECT_EQ(0, report.value(R"(tarvex_db_pool_connections{state="in_use"})"));
  TestCluster::Shared().Start();
  std::expected<int64_t, Error> back = std::unexpected(Error::New("not tried"));
  const auto until = Clock::now() + 10s;
  while (!back && Clock::now() < until) {
    back = runner.Run(Query(&pool, io, 4));
    if (!back) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(5, *back);
  EXPECT_EQ(1, lines.count(kUnavailableLine));
  EXPECT_EQ(1, lines.count(kAvailableLine));
  EXPECT_EQ(toldUp + 1, report.told("serving"));
  EXPECT_FALSE(report.health.DatabaseStale());
  EXPECT_EQ(1, report.value(R"(tarvex_db_pool_connections{state="idle"})"));
  EXPECT_EQ(0, report.value(R"(tarvex_db_pool_connections{state="in_use"})"));
}

// While the database is away, one probe tries again every quarter of a second at most, so the
// first request after it is back succeeds, however long it was away.
TEST_F(PgTest, TheFirstRequestAfterTheDatabaseIsBackSucceeds) {
  PoolOptions o;
  o.conninfo = conninfo;
  o.statements = {"SELECT $1::int8 + 1"};
  o.connectTimeout = 1s;
  Pool pool(o);
  auto* io = &runner.Io();
  ASSERT_TRUE(runner.Run(Query(&pool, io, 1)).has_value());
  TestCluster::Shared().Stop();
  const auto away = Clock::now() + 3s;  // long enough for a backoff to grow to seconds
  int failed = 0;
  while (Clock::now() < away) {
    failed += !runner.Run(Query(&pool, io, 2)).has_value();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(failed, 20);
  TestCluster::Shared().Start();
  std::this_thread::sleep_for(500ms);
  auto first = runner.Run(Query(&pool, io, 3));
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(4, *first);
}

// Reads take idle connections unchecked. After a restart has ended every idle session, the
// first read that meets one fails and the others are dropped, so one retry, as the store
// makes, gets a fresh connection.
TEST_F(PgTest, AReadRunAgainAfterARestartGetsAFreshConnection) {
  PoolOptions o;
  o.conninfo = conninfo;
  o.statements = {"SELECT $1::int8 + 1"};
  o.maxConns = 3;
  Pool pool(o);
  auto* io = &runner.Io();
  auto hold = [&](int n) -> Task<int> {
    std::vector<Pool::Lease> leases;
    for (int i = 0; i < n; ++i) {
      auto lease = co_await pool.Acquire(*io, Pool::Purpose::kRead, Clock::now() + 5s);
      if (!lease) co_return i;
      leases.push_back(std::move(*lease));
    }
    co_return n;
  };
  ASSERT_EQ(3, runner.Run(hold(3)));  // three idle connections now
  auto read = [&](int64_t v) -> Task<std::expected<int64_t, Error>> {
    Error last;
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = co_await Query(&pool, io, v, 5s, Pool::Purpose::kRead);
      if (r) co_return r;
      last = r.error();
    }
    co_return std::unexpected(last);
  };
  TestCluster::Shared().Restart();
  for (int64_t v : {10, 20, 30}) {
    auto r = runner.Run(read(v));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(v + 1, *r);
  }
}

Task<Error> AcquireOnce(Pool* pool, boost::asio::io_context* io, Duration budget = 5s) {
  auto lease = co_await pool->Acquire(*io, Pool::Purpose::kWrite, Clock::now() + budget);
  co_return lease ? Error() : lease.error();
}

TEST_F(PgTest, WaitersForAFullPoolFailTooWhenTheDatabaseIsDown) {
  // The first caller's connect hangs until its timeout; the others wait for its slot.
  SilentServer silent;
  PoolOptions o;
  o.conninfo = silent.Conninfo();
  o.connectTimeout = 300ms;
  o.maxConns = 1;
  Pool pool(o);
  constexpr int kCallers = 5;
  std::vector<Task<Error>> tasks;
  int finished = 0;
  for (int i = 0; i < kCallers; ++i) {
    tasks.push_back(AcquireOnce(&pool, &runner.Io()));
    StartCounted(runner, tasks.back(), &finished);
  }
  const auto until = Clock::now() + 5s;
  runner.RunUntil([&] { return finished == kCallers || Clock::now() > until; });
  ASSERT_EQ(finished, kCallers);  // none is left waiting for a connection that never comes
  for (auto& t : tasks) EXPECT_THAT(t.Result().text(), HasSubstr("database unavailable: "));
}

// With a table locked and more requests than connections, each request ends by its own
// deadline: the connections' statements time out, and the requests still waiting for one give
// up when their time is over instead of queueing one statement timeout after another.
TEST_F(PgTest, EveryRequestEndsByItsDeadlineWhileATableIsLocked) {
  ASSERT_EQ("", TestCluster::Exec(conninfo, "CREATE TABLE t (v int8)"));
  TestSession locker(conninfo);
  ASSERT_EQ("", locker.Exec("BEGIN; LOCK TABLE t IN ACCESS EXCLUSIVE MODE"));
  PoolOptions o;
  o.conninfo = conninfo;
  o.statements = {"SELECT count(*) + $1::int8 FROM t"};
  o.statementTimeout = 300ms;
  o.maxConns = 2;
  Pool pool(o);
  constexpr int kRequests = 12;
  constexpr auto kBudget = 700ms;
  std::vector<Task<std::expected<int64_t, Error>>> tasks;
  int finished = 0;
  const auto start = Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    tasks.push_back(Query(&pool, &runner.Io(), i, kBudget));
    StartCounted(runner, tasks.back(), &finished);
  }
  runner.RunUntil([&] { return finished == kRequests || Clock::now() > start + 10s; });
  ASSERT_EQ(kRequests, finished);
  EXPECT_LT(Clock::now() - start, kBudget + 400ms);
  int noConnection = 0;
  for (auto& t : tasks) {
    auto r = t.Result();
    ASSERT_FALSE(r.has_value());
    noConnection += Is(r.error(), ErrNoConnection);
  }
  EXPECT_GT(noConnection, 0);
}

// A connection belongs to the whole pool: with the budget used up on one thread, a request on
// another waits for it and gets it when it is released, and the pool never holds more.
TEST_F(PgTest, ARequestWaitsForAConnectionReleasedOnAnotherThread) {
  PoolOptions o;
  o.conninfo = conninfo;
  o.statements = {"SELECT $1::int8 + 1"};
  o.maxConns = 1;
  Pool pool(o);
  std::atomic<bool> holding{false};
  std::thread other([&] {
    TaskRunner r;
    auto hold = [&]() -> Task<bool> {
      auto lease = co_await pool.Acquire(r.Io(), Pool::Purpose::kWrite, Clock::now() + 5s);
      if (!lease) co_return false;
      holding = true;
      co_await SleepFor(300ms);
      co_return true;
    };
    EXPECT_TRUE(r.Run(hold()));
    // The connection is bound to this thread's context, which goes now; the pool outlives it.
  });
  while (!holding) std::this_thread::sleep_for(1ms);
  const auto start = Clock::now();
  auto got = runner.Run(Query(&pool, &runner.Io(), 41));
  const auto waited = Clock::now() - start;
  other.join();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(42, *got);
  EXPECT_GE(waited, 200ms);  // it waited for the other thread's connection
  EXPECT_EQ(1, Sessions(conninfo));
  EXPECT_EQ(1, pool.counts().open);
}

// The server refuses a session for want of slots (here a role's connection limit: SQLSTATE
// 53300, as for max_connections). While the pool holds a working connection, that is no outage:
// a request waits for the connection, and one that cannot have it in time is told why.
TEST_F(PgTest, NoFreeSlotIsNotAnOutage) {
  const std::string role = "limited_" + std::to_string(getpid()) + "_" +
                           std::to_string(Clock::now().time_since_epoch().count() % 100000);
  ASSERT_EQ("", TestCluster::Exec(conninfo, "CREATE ROLE " + role + " LOGIN CONNECTION LIMIT 1"));
  Lines lines;
  PoolOptions o;
  o.conninfo = conninfo + " user=" + role;
  o.statements = {"SELECT $1::int8 + 1"};
  o.maxConns = 3;
  o.log = &lines.log;
  Pool pool(o);
  auto* io = &runner.Io();
  auto scene = [&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto first = co_await pool.Acquire(*io, Pool::Purpose::kWrite, Clock::now() + 5s);
    if (!first) co_return std::vector<std::string>{"first: " + first.error().text()};
    // A second connection is refused by the server; the request waits for the first.
    auto second = co_await pool.Acquire(*io, Pool::Purpose::kWrite, Clock::now() + 500ms);
    seen.push_back(second ? "second: got one" : second.error().text());
    seen.push_back(second || Is(second.error(), ErrNoConnection) ? "marked" : "unmarked");
    co_return seen;
  };
  auto seen = runner.Run(scene());
  ASSERT_EQ(2u, seen.size()) << seen[0];
  EXPECT_THAT(seen[0], HasSubstr("the database has no free connection slot: "));
  EXPECT_THAT(seen[0], HasSubstr("too many connections for role"));
  EXPECT_EQ("marked", seen[1]);
  EXPECT_EQ(0, lines.count(kUnavailableLine));
  // No backoff: the released connection serves the next request at once.
  auto next = runner.Run(Query(&pool, io, 1, 200ms));
  ASSERT_TRUE(next.has_value()) << next.error().text();

  // With no connection of its own (the first pool holds the slot), a refusal is answered with
  // the same reason.
  Pool other(o);
  auto refused = runner.Run(Query(&other, io, 1, 1s));
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().text(), HasSubstr("the database has no free connection slot: "));
  EXPECT_TRUE(Is(refused.error(), ErrNoConnection));
}

// Connections idle above the floor are closed after the idle timeout, so that other clients of
// the database get the slots back.
TEST_F(PgTest, IdleConnectionsAboveTheFloorAreClosed) {
  PoolOptions o;
  o.conninfo = conninfo;
  o.statements = {"SELECT $1::int8 + 1"};
  o.maxConns = 3;
  o.minIdle = 1;
  o.idleTimeout = 200ms;
  Pool pool(o);
  auto* io = &runner.Io();
  auto hold = [&](int n) -> Task<int> {
    std::vector<Pool::Lease> leases;
    for (int i = 0; i < n; ++i) {
      auto lease = co_await pool.Acquire(*io, Pool::Purpose::kWrite, Clock::now() + 5s);
      if (!lease) co_return i;
      leases.push_back(std::move(*lease));
    }
    co_return n;
  };
  ASSERT_EQ(3, runner.Run(hold(3)));
  EXPECT_EQ(3, Sessions(conninfo));
  const auto until = Clock::now() + 3s;
  while (Sessions(conninfo) > 1 && Clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(1, Sessions(conninfo));
  EXPECT_EQ(1, pool.counts().open);
  EXPECT_EQ(1, pool.counts().idle);
  ASSERT_TRUE(runner.Run(Query(&pool, io, 1)).has_value());  // the one kept still serves
}

// A lock that outlasts the statement timeout while a new connection prepares its statements is
// a slow statement: the request fails with the server's reason, the connection stays open for
// the next request, and nothing is taken for the database being away.
TEST_F(PgTest, ALockWhilePreparingFailsTheRequestButKeepsTheConnection) {
  ASSERT_EQ("", TestCluster::Exec(conninfo, "CREATE TABLE t (v int8)"));
  TestSession locker(conninfo);
  ASSERT_EQ("", locker.Exec("BEGIN; LOCK TABLE t IN ACCESS EXCLUSIVE MODE"));
  Lines lines;
  PoolOptions o;
  o.conninfo = conninfo;
  o.statements = {"SELECT count(*) + $1::int8 FROM t"};
  o.statementTimeout = 300ms;
  o.log = &lines.log;
  Pool pool(o);
  auto* io = &runner.Io();
  auto locked = runner.Run(Query(&pool, io, 1));
  ASSERT_FALSE(locked.has_value());
  EXPECT_THAT(locked.error().text(), HasSubstr("canceling statement due to statement timeout"));
  EXPECT_FALSE(Is(locked.error(), ErrNoConnection));
  EXPECT_THAT(locked.error().text(), Not(HasSubstr("unavailable")));
  EXPECT_EQ(0, lines.count(kUnavailableLine));
  EXPECT_EQ(1, pool.counts().idle);
  ASSERT_EQ("", locker.Exec("COMMIT"));
  auto after = runner.Run(Query(&pool, io, 1, 1s));
  ASSERT_TRUE(after.has_value()) << after.error().text();
  EXPECT_EQ(1, *after);
  EXPECT_EQ(1, Sessions(conninfo));  // the same connection, prepared now
}

// A listener that takes each connection and closes it at once, noting when: every connection
// attempt fails fast, and the notes show when the pool tried.
class ClosingServer {
 public:
  ClosingServer() : fd(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    EXPECT_EQ(0, listen(fd, 64));
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    thread = std::thread([this] {
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        int c = accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        close(c);
        std::scoped_lock lock(mu);
        accepted.push_back(Clock::now());
      }
    });
  }
  ~ClosingServer() {
    stop = true;
    thread.join();
    close(fd);
  }
  std::string Conninfo() const {
    return "host=127.0.0.1 port=" + std::to_string(port) + " user=x dbname=x";
  }
  std::vector<Clock::time_point> Accepted() {
    std::scoped_lock lock(mu);
    return accepted;
  }

 private:
  int fd;
  int port = 0;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<Clock::time_point> accepted;
  std::thread thread;
};

// The probe waits longer after each failed attempt, from its first wait up to its longest: a
// constant wait either hammers the server (a short one) or is slow to notice it back (a long one).
TEST_F(PgTest, TheProbeBacksOffBetweenAttempts) {
  ClosingServer server;
  PoolOptions o;
  o.conninfo = server.Conninfo();
  o.firstRetry = 25ms;
  o.maxRetry = 250ms;
  Pool pool(o);
  Error err = runner.Run(AcquireOnce(&pool, &runner.Io()));
  EXPECT_THAT(err.text(), HasSubstr("database unavailable: "));
  std::this_thread::sleep_for(1500ms);
  std::vector<Clock::time_point> at = server.Accepted();
  // 25, 50, 100, 200 ms, then every 250 ms: about ten attempts in 1.5 s.
  ASSERT_GE(at.size(), 6u);
  EXPECT_LE(at.size(), 14u);
  std::vector<Duration> gaps;
  for (std::size_t i = 1; i < at.size(); ++i) gaps.push_back(at[i] - at[i - 1]);
  EXPECT_LT(gaps[0], 120ms);
  EXPECT_LT(gaps[0] * 3, gaps[3]);
  for (std::size_t i = 5; i < gaps.size(); ++i) {
    EXPECT_GT(gaps[i], 200ms) << i;
    EXPECT_LT(gaps[i], 400ms) << i;
  }
}

// Host names are resolved where blocking stalls nobody: a resolver that takes its time for
// one name (interposed below) runs on a thread other than the request's io thread, which meanwhile
// goes on with its other work.
std::atomic<pid_t> slowResolverThread{0};
constexpr const char* kSlowName = "slow-to-resolve.tarvex.test";

TEST_F(PgTest, HostNamesAreNotResolvedOnTheRequestsThread) {
  SilentServer silent;
  PoolOptions o;
  o.conninfo = silent.Conninfo().replace(0, std::string_view("host=127.0.0.1").size(),
                                         std::string("host=") + kSlowName);
  o.connectTimeout = 1s;
  Pool pool(o);
  int ticks = 0;
  Duration longestGap{};
  auto ticker = [&](Clock::time_point until) -> Task<void> {
    auto last = Clock::now();
    while (Clock::now() < until) {
      co_await SleepFor(10ms);
      longestGap = std::max<Duration>(longestGap, Clock::now() - last);
      last = Clock::now();
      ++ticks;
    }
  };
  Task<Error> acquire = AcquireOnce(&pool, &runner.Io(), 1500ms);
  Task<void> tick = ticker(Clock::now() + 1s);
  int finished = 0;
  StartCounted(runner, acquire, &finished);
  StartCounted(runner, tick, &finished);
  runner.RunUntil([&] { return finished == 2; });
  EXPECT_FALSE(acquire.Result().ok());  // the silent server never answers
  EXPECT_NE(0, slowResolverThread.load());
  EXPECT_NE(gettid(), slowResolverThread.load());
  EXPECT_LT(longestGap, 150ms);
  EXPECT_GT(ticks, 30);
}

// The io_context a connection was used on may go before the pool: the connection lets go of
// it, and the pool's destruction closes the session without it (ASan would see a stale one).
TEST_F(PgTest, APoolOutlivesTheContextsItWasUsedOn) {
  PoolOptions o;
  o.conninfo = conninfo;
  o.statements = {"SELECT $1::int8 + 1"};
  auto pool = std::make_unique<Pool>(o);
  {
    TaskRunner gone;
    ASSERT_EQ(8, gone.Run(Query(pool.get(), &gone.Io(), 7)).value_or(-1));
  }
  EXPECT_EQ(1, pool->counts().idle);
  // The idle connection moves to a live context and serves.
  ASSERT_EQ(9, runner.Run(Query(pool.get(), &runner.Io(), 8)).value_or(-1));
  {
    TaskRunner gone;
    ASSERT_EQ(10, gone.Run(Query(pool.get(), &gone.Io(), 9)).value_or(-1));
  }
  pool.reset();
  const auto until = Clock::now() + 3s;
  while (Sessions(conninfo) > 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(0, Sessions(conninfo));  // closed, not left to the end of the process
}

}  // namespace
}  // namespace tarvex::platform::pg

// The resolver as the tests see it: the one slow name takes 300 ms and is noted with the thread
// that asked, then resolves to the loopback address; every other name goes to the C library.
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
  using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node != nullptr && std::string_view(node) == tarvex::platform::pg::kSlowName) {
    tarvex::platform::pg::slowResolverThread = gettid();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    node = "127.0.0.1";
  }
  return real(node, service, hints, res);
}
