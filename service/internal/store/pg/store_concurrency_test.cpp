// Several stores (as several tarvex processes would have) on one database, each used from
// several io threads with many creations in flight: the database alone keeps ids gapless and
// ranges apart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "store/pg/store.h"
#include "store/pg/store_testing.h"

namespace tarvex::store::pg {
namespace {

using platform::pg::TestCluster;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct ThreadTally {
  std::vector<RateRecord> created;
  int overlaps = 0;
  std::vector<std::string> failures;
};

// Creates rates of a few keys over a few years, some overlapping, until `until`.
platform::Task<void> Writer(Store* store, ThreadTally* tally, unsigned seed,
                            Clock::time_point until) {
  std::mt19937 rng(seed);
  const platform::Context ctx;
  const platform::DateTime now = when("2024-05-15T12:00:00Z");
  while (Clock::now() < until) {
    const char* countries[] = {"DE", "FR", "IT"};
    const int year = 2000 + static_cast<int>(rng() % 60);
    const int span = static_cast<int>(rng() % 3);
    model::NewRateInput in =
        input(countries[rng() % 3], std::nullopt, std::to_string(year) + "-01-01",
              std::to_string(year + span) + "-06-30");
    auto r = co_await store->Create(ctx, in, "writer", now);
    if (r) {
      tally->created.push_back(*r);
    } else if (Is(r.error(), ErrOverlap)) {
      ++tally->overlaps;
    } else {
      tally->failures.push_back(r.error().text());
    }
  }
}

// The io_contexts of the writer threads. A pool's connections are bound to them, so they are
// made before and destroyed after the stores.
struct IoThreads {
  std::vector<std::unique_ptr<boost::asio::io_context>> ios;
  boost::asio::io_context& at(std::size_t i) {
    while (ios.size() <= i) ios.push_back(std::make_unique<boost::asio::io_context>());
    return *ios[i];
  }
};

// Runs `perThread` writers on each of `threads` io threads of each store, for `duration`.
std::vector<ThreadTally> RunWriters(IoThreads& ioThreads, const std::vector<Store*>& stores,
                                    int threads, int perThread, Clock::duration duration) {
  std::vector<ThreadTally> tallies(stores.size() * threads);
  std::vector<std::thread> running;
  const auto until = Clock::now() + duration;
  for (std::size_t s = 0; s < stores.size(); ++s) {
    for (int t = 0; t < threads; ++t) {
      ThreadTally* tally = &tallies[s * threads + t];
      Store* store = stores[s];
      const unsigned seed = static_cast<unsigned>(s * 100 + t);
      boost::asio::io_context* ioc = &ioThreads.at(s * threads + t);
      running.emplace_back([=] {
        boost::asio::io_context& io = *ioc;
        platform::pg::SetThreadIoContext(&io);
        std::vector<platform::Task<void>> tasks;
        int finished = 0;
        for (int i = 0; i < perThread; ++i) {
          tasks.push_back(Writer(store, tally, seed * 1000 + i, until));
          if (tasks.back().Start([](void* f) { ++*static_cast<int*>(f); }, &finished)) ++finished;
        }
        while (finished < perThread) io.run_one();
        platform::pg::SetThreadIoContext(nullptr);
      });
    }
  }
  for (auto& t : running) t.join();
  return tallies;
}

std::unique_ptr<Store> OpenStore(const std::string& conninfo, int perThread) {
  Options o;
  o.conninfo = conninfo;
  o.perThread = perThread;
  return std::make_unique<Store>(std::move(o));
}

TEST(PgStoreConcurrency, WritersOnSeveralStoresKeepIdsGaplessAndRangesApart) {
  const std::string conninfo = FreshDatabase();
  IoThreads threads;
  auto a = OpenStore(conninfo, 3);
  auto b = OpenStore(conninfo, 3);
  auto tallies = RunWriters(threads, {a.get(), b.get()}, 3, 8, 1500ms);

  std::map<int64_t, RateRecord> byNumber;
  int overlaps = 0;
  for (const ThreadTally& t : tallies) {
    EXPECT_THAT(t.failures, ::testing::IsEmpty());
    overlaps += t.overlaps;
    for (const RateRecord& r : t.created) {
      const int64_t n = std::stoll(r->RateID.substr(4));
      EXPECT_TRUE(byNumber.emplace(n, r).second) << "issued twice: " << r->RateID;
    }
  }
  ASSERT_FALSE(byNumber.empty());
  EXPECT_GT(overlaps, 0);  // the writers did contend for the same ranges
  // Gapless: the numbers issued are exactly 1..N.
  EXPECT_EQ(byNumber.begin()->first, 1);
  EXPECT_EQ(byNumber.rbegin()->first, static_cast<int64_t>(byNumber.size()));
  // No two acknowledged rates of one country overlap.
  for (auto i = byNumber.begin(); i != byNumber.end(); ++i) {
    for (auto j = std::next(i); j != byNumber.end(); ++j) {
      const model::Rate& x = *i->second;
      const model::Rate& y = *j->second;
      if (x.Country != y.Country) continue;
      const bool meet = !x.ValidFrom.After(*y.ValidTo) && !y.ValidFrom.After(*x.ValidTo);
      EXPECT_FALSE(meet) << x.RateID << " and " << y.RateID;
    }
  }
  // Every acknowledged creation is in the database, with its history row, and nothing else.
  const std::string n = std::to_string(byNumber.size());
  EXPECT_EQ(TestCluster::Query(conninfo, "SELECT count(*) FROM per_diem_rates"), n);
  EXPECT_EQ(TestCluster::Query(conninfo, "SELECT last FROM per_diem_rate_seq"), n);
  EXPECT_EQ(TestCluster::Query(
                conninfo, "SELECT count(*) FROM per_diem_rate_history WHERE action = 'create'"),
            n);
}

TEST(PgStoreConcurrency, InstancesStartingTogetherMigrateOnce) {
  const std::string conninfo = TestCluster::Shared().NewDatabase();  // no schema yet
  IoThreads threads;
  std::vector<std::unique_ptr<Store>> stores;
  std::vector<Store*> raw;
  for (int i = 0; i < 4; ++i) {
    stores.push_back(OpenStore(conninfo, 1));
    raw.push_back(stores.back().get());
  }
  auto tallies = RunWriters(threads, raw, 1, 1, 300ms);
  std::size_t created = 0;
  for (const ThreadTally& t : tallies) {
    EXPECT_THAT(t.failures, ::testing::IsEmpty());
    created += t.created.size();
  }
  EXPECT_GT(created, 0u);
  EXPECT_EQ(TestCluster::Query(conninfo,
                               "SELECT string_agg(version::text, ',')"
                               " FROM tarvex_schema_migrations"),
            "1");
  EXPECT_EQ(TestCluster::Query(conninfo, "SELECT count(*) FROM per_diem_rates"),
            std::to_string(created));
}

}  // namespace
}  // namespace tarvex::store::pg
