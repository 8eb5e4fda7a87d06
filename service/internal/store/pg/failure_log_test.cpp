// What an operator sees of the failures the PostgreSQL store answers requests with: a line for
// each (at most ten a second) with the SQLSTATE, the operation and the rate id, and a line with
// the rate's values for each change of unknown outcome.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/pg/store.h"
#include "store/pg/store_testing.h"

namespace tarvex::store::pg {
namespace {

using platform::DateTime;
using platform::pg::TestCluster;
using platform::pg::TestSession;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class FailureLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conninfo = FreshDatabase();
    Options o;
    o.conninfo = conninfo;
    o.log = &log;
    store = std::make_unique<Store>(std::move(o));
  }
  void TearDown() override { store.reset(); }

  std::vector<std::string> Lines(std::string_view msg) {
    std::scoped_lock lock(mu);
    std::vector<std::string> found;
    for (const std::string& l : lines)
      if (l.find("\"msg\":\"" + std::string(msg) + "\"") != l.npos) found.push_back(l);
    return found;
  }

  std::mutex mu;
  std::vector<std::string> lines;
  platform::Logger log{[this](std::string_view l) {
    std::scoped_lock lock(mu);
    lines.emplace_back(l);
  }};
  platform::pg::TaskRunner runner;
  std::string conninfo;
  std::unique_ptr<Store> store;
  const platform::Context ctx;
  const DateTime now = *platform::ParseRFC3339("2024-05-02T10:15:30Z");
};

// A constraint the rows no longer meet makes every change fail with the server's reason: the
// answer carries its DETAIL, the log its SQLSTATE, operation and rate id, ten lines a second
// at most, and the next line after a pause says how many were left out.
TEST_F(FailureLogTest, FailuresAreLoggedWithStateOperationAndIdAndLimited) {
  auto created = runner.Run(store->Create(ctx, de("2024-01-01"), "alice", now));
  ASSERT_TRUE(created.has_value()) << created.error().text();
  ASSERT_EQ("", TestCluster::Exec(conninfo,
                                  "ALTER TABLE per_diem_rates ADD CONSTRAINT frozen CHECK (false) "
                                  "NOT VALID"));
  auto retired = runner.Run(store->Retire(ctx, "PDR-1", when("2030-12-31"), "bob", now));
  ASSERT_FALSE(retired.has_value());
  EXPECT_THAT(retired.error().text(), HasSubstr("violates check constraint \"frozen\""));
  EXPECT_THAT(retired.error().text(), HasSubstr(": Failing row contains"));  // the DETAIL
  std::vector<std::string> failures = Lines("database failure");
  ASSERT_EQ(1u, failures.size());
  EXPECT_THAT(failures[0], HasSubstr("\"level\":\"ERROR\""));
  EXPECT_THAT(failures[0],
              HasSubstr("\"op\":\"retire\",\"rate_id\":\"PDR-1\",\"sqlstate\":\"23514\""));

  for (int i = 0; i < 30; ++i) {
    auto again = runner.Run(store->Create(ctx, de(std::to_string(2030 + i) + "-01-01"), "a", now));
    ASSERT_FALSE(again.has_value());
  }
  failures = Lines("database failure");
  EXPECT_LE(failures.size(), 10u);
  EXPECT_GE(failures.size(), 5u);
  std::this_thread::sleep_for(1100ms);
  ASSERT_FALSE(runner.Run(store->Create(ctx, de("2099-01-01"), "a", now)).has_value());
  failures = Lines("database failure");
  EXPECT_THAT(failures.back(), HasSubstr("\"op\":\"create\""));
  EXPECT_THAT(failures.back(), HasSubstr("\"sqlstate\":\"23514\""));
  EXPECT_THAT(failures.back(), Not(HasSubstr("\"suppressed\":\"0\"")));
  EXPECT_EQ(0u, Lines("outcome unknown").size());
}

// A creation whose session ends while it waits for the id counter (another session holds its
// row): the answer is "outcome unknown", and the log names everything needed to look it up.
TEST_F(FailureLogTest, AnOutcomeUnknownIsLoggedWithTheRatesValues) {
  ASSERT_TRUE(runner.Run(store->Create(ctx, de("2020-01-01", "2020-12-31"), "alice", now)));
  TestSession holder(conninfo);
  ASSERT_EQ("", holder.Exec("BEGIN; SELECT * FROM per_diem_rate_seq FOR UPDATE"));
  model::NewRateInput in = de("2031-01-01");
  in.City = "Köln";
  auto task = store->Create(ctx, in, "carol", now);
  bool finished = false;
  if (task.Start(runner.Io(), [](void* f) { *static_cast<bool*>(f) = true; }, &finished))
    finished = true;
  runner.RunFor(300ms);  // it waits for the counter's row now
  ASSERT_FALSE(finished);
  ASSERT_EQ("", TestCluster::Exec(conninfo,
                                  "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                                  "application_name = 'tarvex' AND datname = current_database() "
                                  "AND state = 'active'"));
  const auto until = std::chrono::steady_clock::now() + 5s;
  runner.RunUntil([&] { return finished || std::chrono::steady_clock::now() > until; });
  ASSERT_TRUE(finished);
  auto r = task.Result();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrOutcomeUnknown)) << r.error().text();
  std::vector<std::string> unknown = Lines("outcome unknown");
  ASSERT_EQ(1u, unknown.size());
  EXPECT_THAT(unknown[0], HasSubstr("\"op\":\"create\",\"country\":\"DE\",\"city\":\"Köln\","
                                    "\"valid_from\":\"2031-01-01T00:00:00Z\",\"valid_to\":\"\""));
  EXPECT_THAT(unknown[0],
              HasSubstr("\"created_by\":\"carol\",\"created_at\":\"2024-05-02T10:15:30Z\""));
  holder.Exec("ROLLBACK");
}

}  // namespace
}  // namespace tarvex::store::pg
