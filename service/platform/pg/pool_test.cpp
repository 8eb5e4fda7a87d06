#include "platform/pg/pool.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/pg/conn.h"
#include "testing/pg/cluster.h"

namespace tarvex::platform::pg {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conninfo = TestCluster::Shared().NewDatabase();
    runner.Bind();
  }
  void TearDown() override { SetThreadIoContext(nullptr); }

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
  ASSERT_FALSE(err) << err.text();
  const std::string bytes("a\0b\xff\xfe", 5);
  struct Case {
    int64_t i8;
    int32_t i4;
  };
  for (Case k : {Case{0, 0}, Case{-1, -1}, Case{INT64_MAX, INT32_MIN}, Case{INT64_MIN, 7}}) {
    Params p;
    p.Bytes(bytes).Int8(k.i8).Int4(k.i4).Null();
    Outcome o = runner.Run(c->Exec(0, p, 5s));
    ASSERT_FALSE(o.error) << o.error.text();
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
  ASSERT_FALSE(o.error);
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
  ASSERT_FALSE(err) << err.text();
  const auto start = std::chrono::steady_clock::now();
  Outcome o = runner.Run(c->Exec(0, Params(), 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(o.error) << o.error.text();
  EXPECT_EQ("57014", o.result.sqlState());  // query_canceled
}

TEST_F(PgTest, ClientDeadlineClosesAConnectionThatDoesNotAnswer) {
  auto c = connect();
  ASSERT_TRUE(c);
  Outcome o = runner.Run(c->Simple("SELECT pg_sleep(30)", 300ms));
  ASSERT_TRUE(o.error);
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
  if (answered.Start(note, &a)) note(&a);
  if (abandoned.Start(note, &b)) note(&b);
  const auto until = std::chrono::steady_clock::now() + 25s;
  runner.RunUntil([&] { return finished == 2 || std::chrono::steady_clock::now() > until; });
  ASSERT_EQ(2, finished);
  EXPECT_EQ((std::vector<int>{2, 1}), order);
  Outcome late = abandoned.Result();
  ASSERT_TRUE(late.error);
  EXPECT_THAT(late.error.text(), HasSubstr("did not answer within 0.3s"));
  EXPECT_FALSE(hung->usable());
  Outcome ok = answered.Result();
  EXPECT_FALSE(ok.error) << ok.error.text();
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
  std::vector<std::string> lines;
  Logger log{[this](std::string_view l) { lines.emplace_back(l); }};
  int count(std::string_view msg) const {
    int n = 0;
    for (const std::string& l : lines)
      n += l.find("\"msg\":\"" + std::string(msg) + "\"") != l.npos;
    return n;
  }
};

TEST_F(PgTest, PoolRecoversFromARestartAndLogsTheOutageOnce) {
  Lines lines;
  PoolOptions o;
  o.conninfo = conninfo;
  o.statements = {"SELECT $1::int8 + 1"};
  o.log = &lines.log;
  o.connectTimeout = 1s;
  Pool pool(o);
  auto query = [&](int64_t v) -> Task<std::expected<int64_t, Error>> {
    auto lease = co_await pool.Acquire();
    if (!lease) co_return std::unexpected(lease.error());
    Params p;
    p.Int8(v);
    Outcome out = co_await (*lease)->Exec(0, p, pool.deadline());
    if (out.error) co_return std::unexpected(out.error);
    co_return out.result.int8(0, 0);
  };
  ASSERT_EQ(2, runner.Run(query(1)).value_or(-1));

  // A restart while the connection is idle: the pool notices and opens a new one.
  TestCluster::Shared().Restart();
  auto after = runner.Run(query(2));
  ASSERT_TRUE(after.has_value()) << after.error().text();
  EXPECT_EQ(3, *after);
  EXPECT_EQ(0, lines.count(kUnavailableLine));

  TestCluster::Shared().Stop();
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto down = runner.Run(query(3));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ASSERT_FALSE(down.has_value());
    EXPECT_THAT(down.error().text(), HasSubstr("database unavailable: "));
  }
  EXPECT_EQ(1, lines.count(kUnavailableLine));
  TestCluster::Shared().Start();
  std::expected<int64_t, Error> back = std::unexpected(Error::New("not tried"));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!back && std::chrono::steady_clock::now() < until) {
    back = runner.Run(query(4));
    if (!back) std::this_thread::sleep_for(50ms);  // the backoff after the last failure
  }
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(5, *back);
  EXPECT_EQ(1, lines.count(kUnavailableLine));
  EXPECT_EQ(1, lines.count(kAvailableLine));
}

// Reads take idle connections unchecked. After a restart has ended every idle session, the
// first read that meets one fails and the others are dropped, so one retry, as the store
// makes, gets a fresh connection.
TEST_F(PgTest, AReadRunAgainAfterARestartGetsAFreshConnection) {
  PoolOptions o;
  o.conninfo = conninfo;
  o.statements = {"SELECT $1::int8 + 1"};
  o.perThread = 3;
  Pool pool(o);
  auto hold = [&](int n) -> Task<int> {
    std::vector<Pool::Lease> leases;
    for (int i = 0; i < n; ++i) {
      auto lease = co_await pool.Acquire(Pool::Purpose::kRead);
      if (!lease) co_return i;
      leases.push_back(std::move(*lease));
    }
    co_return n;
  };
  ASSERT_EQ(3, runner.Run(hold(3)));  // three idle connections now
  auto read = [&](int64_t v) -> Task<std::expected<int64_t, Error>> {
    Error last;
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto lease = co_await pool.Acquire(Pool::Purpose::kRead);
      if (!lease) co_return std::unexpected(lease.error());
      Params p;
      p.Int8(v);
      Outcome out = co_await (*lease)->Exec(0, p, pool.deadline());
      if (!out.error) co_return out.result.int8(0, 0);
      last = out.error;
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

Task<Error> AcquireOnce(Pool* pool) {
  auto lease = co_await pool->Acquire();
  co_return lease ? Error() : lease.error();
}

TEST_F(PgTest, WaitersForAFullPoolFailTooWhenTheDatabaseIsDown) {
  // The first caller's connect hangs until its timeout; the others wait for its slot.
  SilentServer silent;
  PoolOptions o;
  o.conninfo = silent.Conninfo();
  o.connectTimeout = 300ms;
  o.perThread = 1;
  Pool pool(o);
  constexpr int kCallers = 5;
  std::vector<Task<Error>> tasks;
  int finished = 0;
  for (int i = 0; i < kCallers; ++i) {
    tasks.push_back(AcquireOnce(&pool));
    if (tasks.back().Start([](void* f) { ++*static_cast<int*>(f); }, &finished)) ++finished;
  }
  const auto until = std::chrono::steady_clock::now() + 5s;
  runner.RunUntil([&] { return finished == kCallers || std::chrono::steady_clock::now() > until; });
  ASSERT_EQ(finished, kCallers);  // none is left waiting for a connection that never comes
  for (auto& t : tasks) EXPECT_THAT(t.Result().text(), HasSubstr("database unavailable: "));
}

}  // namespace
}  // namespace tarvex::platform::pg
