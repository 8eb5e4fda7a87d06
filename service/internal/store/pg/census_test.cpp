#include "store/census.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/base/log.h"
#include "store/pg/store.h"
#include "store/pg/store_testing.h"

namespace tarvex::store::pg {
namespace {

using namespace std::chrono_literals;

// The census of a PostgreSQL store: one count stands for a while, so that frequent scrapes do
// not read the table each time; a database out of reach is a failure, not a count.
class PgCensusTest : public ::testing::Test {
 protected:
  std::unique_ptr<Store> Open(const std::string& conninfo, platform::pg::Duration kept) {
    Options o;
    o.conninfo = conninfo;
    o.log = &log;
    o.clock = [] { return when("2024-05-15T12:00:00Z"); };
    o.connectTimeout = 2s;
    o.censusKept = kept;
    return std::make_unique<Store>(std::move(o));
  }
  // "active retired", or the error text.
  std::string Count(Store& s) {
    auto c = runner.Run(s.CountRates(ctx));
    if (!c) return c.error().text();
    return std::to_string(c->Active) + " " + std::to_string(c->Retired);
  }
  void Create(Store& s, const model::NewRateInput& in) {
    auto r = runner.Run(s.Create(ctx, in, "alice", when("2024-05-15T12:00:00Z")));
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }

  platform::pg::TaskRunner runner;
  platform::Logger log{[](std::string_view) {}};
  const platform::Context ctx;
};

TEST_F(PgCensusTest, ACountStandsForItsTimeThenTheTableIsCountedAgain) {
  const std::string db = FreshDatabase();
  auto kept = Open(db, 1h);
  auto fresh = Open(db, 0s);
  Create(*kept, de("2024-01-01"));
  EXPECT_EQ("1 0", Count(*kept));
  EXPECT_EQ("1 0", Count(*fresh));
  Create(*kept, input("DE", "Bonn", "2020-01-01", "2020-12-31"));
  EXPECT_EQ("1 0", Count(*kept)) << "counted again within its time";
  EXPECT_EQ("1 1", Count(*fresh));
}

TEST_F(PgCensusTest, ADatabaseOutOfReachGivesNoCount) {
  auto s = Open(platform::pg::TestCluster::Shared().Conninfo("absent_census_db"), 0s);
  auto c = runner.Run(s->CountRates(ctx));
  ASSERT_FALSE(c.has_value());
  EXPECT_THAT(c, IsErr(ErrUnavailable));
}

}  // namespace
}  // namespace tarvex::store::pg
