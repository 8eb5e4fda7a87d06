// A large listing on PostgreSQL whose database session ends while the answer streams: the
// client must not mistake what it got for the whole register. The answer has gone out as
// 200 with chunks, so the only honest end left is to cut the connection before the last
// chunk; the next request is served as if nothing happened.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/backends.h"
#include "e2e/harness.h"
#include "e2e/load_helpers.h"
#include "store/pg/store_testing.h"

namespace tarvex::e2e {
namespace {

using platform::pg::TestCluster;
namespace wire = platform::http::wiretest;

// Rates enough that the answer is many fetches of the listing's cursor long, far more than the
// sockets between tarvex and a client that stops reading can hold.
constexpr int kListedRates = 40'000;

TEST(PostgreSQLListingFaultTest, ASessionEndedMidStreamCutsTheAnswerShortOfItsLastChunk) {
  std::string conninfo;
  const std::vector<std::string> store = FreshRegister(Backend::PostgreSQL, &conninfo);
  std::optional<Tarvex> t;
  uint16_t port = 0;
  ASSERT_TRUE(StartTarvex(t, port, store)) << t->Stdout() << t->Stderr();
  // A first request makes the schema; the rates come by SQL.
  ASSERT_EQ(404, Exchange(port, Request("GET", "/admin/per-diem-rates/PDR-1", true)).status);
  ASSERT_EQ("", store::pg::InsertOpenRates(conninfo, kListedRates));

  Client c(port);
  ASSERT_TRUE(c.connected());
  // A small window, so that tarvex soon has to wait for the client and the listing stays open.
  const int small = 16 << 10;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(c.Send(Request("GET", kRatesPath, false)));
  ASSERT_TRUE(c.ReadUntil("\r\n\r\n", kAnswerWithin)) << c.failure();
  Response head;
  ASSERT_EQ(wire::Cut::Incomplete, wire::CutResponse(c.pending(), false, false, head));
  ASSERT_EQ(200, head.status) << c.pending().substr(0, 300);
  ASSERT_EQ(std::optional<std::string>("chunked"), head.Field("Transfer-Encoding"));
  // The first pieces have arrived; the client stops reading for a while.
  std::string received = c.ReadBytes(200'000, kAnswerWithin);
  ASSERT_EQ(200'000u, received.size()) << c.failure();

  // The session that holds the listing's cursor, ended from another one as an operator (or a
  // failover, or the server's own shutdown) would.
  std::string ended;
  for (const auto until = Clock::now() + kAnswerWithin; ended != "t" && Clock::now() < until;) {
    ended = TestCluster::Query(
        conninfo,
        "SELECT bool_or(pg_terminate_backend(pid)) FROM pg_stat_activity"
        " WHERE application_name = 'tarvex' AND query LIKE 'FETCH %per_diem_rate_listing'");
    if (ended != "t") std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ("t", ended) << "no session of tarvex was fetching a listing";

  // The client reads on: the answer ends with the connection, never with its last chunk.
  std::string rest;
  ASSERT_TRUE(c.WaitClosed(kAnswerWithin, &rest)) << c.failure();
  received += rest;
  EXPECT_EQ("recv: Connection reset by peer", c.failure());
  Response cut;
  EXPECT_EQ(wire::Cut::Incomplete, wire::CutResponse(received, false, true, cut));
  EXPECT_EQ(std::string::npos, received.find("\r\n0\r\n\r\n"));
  EXPECT_FALSE(ListedRates(cut.body).has_value());
  // Less than the register came, though more than the first pieces.
  const std::size_t rates =
      static_cast<std::size_t>(std::count(received.begin(), received.end(), '{')) -
      1;  // the envelope's own
  EXPECT_LT(rates, static_cast<std::size_t>(kListedRates));
  EXPECT_TRUE(t->WaitStdout("\"msg\":\"database failure\",\"op\":\"list\"", kAnswerWithin))
      << t->Stdout();

  // The next listing is whole, on a connection of the pool that is still (or again) open.
  Response next = Exchange(port, Request("GET", kRatesPath, true));
  ASSERT_EQ(200, next.status) << next.raw.substr(0, 300);
  const auto all = ListedRates(next.body);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(static_cast<std::size_t>(kListedRates), all->size());
  EXPECT_EQ(200, Exchange(port, Request("GET", "/admin/per-diem-rates/PDR-7", true)).status);
}

}  // namespace
}  // namespace tarvex::e2e
