// A primary whose synchronous standby is away: a commit waits for it, and when that wait is
// cancelled the server has committed the change alone, saying so only in a warning. The store
// must answer such a change "outcome unknown", never success: a failover would lose it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store/pg/store.h"
#include "store/pg/store_testing.h"

namespace tarvex::store::pg {
namespace {

using platform::DateTime;
using platform::pg::TestCluster;
using platform::pg::TestReplicatedCluster;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// How a commit's wait for the standby ends: a cancel (an operator's pg_cancel_backend), the
// backend terminated, or tarvex's own deadline for the answer. The server's statement timeout
// never ends it: PostgreSQL disarms it before the commit.
struct Cut {
  const char* name;
  const char* signal;  // the server function sent to the waiting backend; nullptr: none
};

TEST(SyncStandbyTest, ACommitTheStandbyNeverConfirmedIsOfUnknownOutcome) {
  TestReplicatedCluster pair;
  for (const Cut& cut : {Cut{"cancelled", "pg_cancel_backend"},
                         Cut{"terminated", "pg_terminate_backend"}, Cut{"deadline", nullptr}}) {
    SCOPED_TRACE(cut.name);
    const std::string db = pair.NewDatabase();
    const std::string conninfo = pair.PrimaryConninfo(db);
    std::mutex mu;
    std::vector<std::string> lines;
    platform::Logger log{[&](std::string_view l) {
      std::scoped_lock lock(mu);
      lines.emplace_back(l);
    }};
    platform::pg::TaskRunner runner;
    Options o;
    o.conninfo = conninfo;
    o.log = &log;
    o.connectTimeout = 2s;
    o.statementTimeout = cut.signal != nullptr ? 10s : 1s;
    auto store = std::make_unique<Store>(std::move(o));
    const platform::Context ctx;
    const DateTime now = *platform::ParseRFC3339("2024-05-02T10:15:30Z");

    // With the standby streaming, a creation is confirmed (and migrates the schema).
    auto first = runner.Run(store->Create(ctx, de("2020-01-01", "2020-12-31"), "alice", now));
    ASSERT_TRUE(first.has_value()) << first.error().text();

    pair.StopStandby();
    const model::NewRateInput in = de("2031-01-01");  // a lazy task refers to its arguments
    auto task = store->Create(ctx, in, "carol", now);
    bool finished = false;
    if (task.Start(runner.Io(), [](void* f) { *static_cast<bool*>(f) = true; }, &finished))
      finished = true;
    if (cut.signal != nullptr) {
      std::string killed;
      for (auto until = std::chrono::steady_clock::now() + 5s;
           killed != "t" && std::chrono::steady_clock::now() < until;) {
        runner.RunFor(20ms);
        killed = TestCluster::Query(
            conninfo, "SELECT bool_or(" + std::string(cut.signal) +
                          "(pid)) FROM pg_stat_activity WHERE application_name = 'tarvex' AND "
                          "wait_event = 'SyncRep'");
      }
      ASSERT_EQ("t", killed) << "the creation never waited for the standby";
    }
    const auto until = std::chrono::steady_clock::now() + 15s;
    runner.RunUntil([&] { return finished || std::chrono::steady_clock::now() > until; });
    ASSERT_TRUE(finished);
    auto r = task.Result();
    ASSERT_FALSE(r.has_value()) << "answered as created: " << r->RateID();
    EXPECT_TRUE(Is(r.error(), ErrOutcomeUnknown)) << r.error().text();
    {
      std::scoped_lock lock(mu);
      int unknown = 0;
      for (const std::string& l : lines) {
        if (l.find("\"msg\":\"outcome unknown\"") == l.npos) continue;
        ++unknown;
        EXPECT_THAT(l, HasSubstr("\"valid_from\":\"2031-01-01T00:00:00Z\""));
      }
      EXPECT_EQ(1, unknown);
    }
    store.reset();
    // Why unknown and not failed: the primary committed it, and once the standby is back both
    // have it.
    pair.StartStandby();
    EXPECT_EQ("2", TestCluster::Query(conninfo, "SELECT count(*) FROM per_diem_rates"));
    EXPECT_EQ("2",
              TestCluster::Query(pair.StandbyConninfo(db), "SELECT count(*) FROM per_diem_rates"));
  }
}

}  // namespace
}  // namespace tarvex::store::pg
