// Several stores (as several tarvex processes would have) on one database, each used from
// several io threads with many creations in flight: the database alone keeps ids gapless and
// ranges apart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "store/pg/store.h"
#include "store/pg/store_testing.h"
#include "testing/pg/cluster.h"

namespace tarvex::store::pg {
namespace {

using platform::pg::TestCluster;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct ThreadTally {
  std::vector<RateRecord> created;
  std::map<std::string, RateRecord> latest;  // each rate as its last successful change left it
  int retired = 0;
  int overlaps = 0;
  int unknown = 0;  // ErrOutcomeUnknown: stored or not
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
    if (!tally->created.empty() && rng() % 4 == 0) {
      // Retire a rate of this writer's to a later or earlier end, which may meet another.
      const RateRecord& target = tally->created[rng() % tally->created.size()];
      const std::string id = target->RateID;
      // Half the time shorten it to its first day (refused only once it is retired), else
      // lengthen it by up to two years (refused when it would meet another rate).
      const int endYear = std::stoi(target->ValidTo->DateOnly().substr(0, 4));
      const platform::DateTime to =
          rng() % 2 ? target->ValidFrom : when(std::to_string(endYear + 1 + span) + "-06-30");
      auto r = co_await store->Retire(ctx, id, to, "retirer", now);
      if (r) {
        ++tally->retired;
        tally->latest[id] = *r;
      } else if (!Is(r.error(), ErrOverlap) && !Is(r.error(), ErrAlreadyRetired) &&
                 !Is(r.error(), ErrOutcomeUnknown) && !r.error().text().starts_with("retire:")) {
        tally->failures.push_back(r.error().text());
      }
      if (!r) co_await platform::pg::SleepFor(5ms);  // while the database is down, do not spin
      continue;
    }
    auto r = co_await store->Create(ctx, in, "writer", now);
    if (r) {
      tally->created.push_back(*r);
      tally->latest[(*r)->RateID] = *r;
    } else if (Is(r.error(), ErrOverlap)) {
      ++tally->overlaps;
    } else if (Is(r.error(), ErrOutcomeUnknown)) {
      ++tally->unknown;
    } else {
      tally->failures.push_back(r.error().text());
    }
    if (!r) co_await platform::pg::SleepFor(5ms);  // while the database is down, do not spin
  }
}

// The io threads' runners. A pool's connections are bound to their io_contexts, so they are
// made before and destroyed after the stores.
struct IoThreads {
  std::vector<std::unique_ptr<platform::pg::TaskRunner>> runners;
  platform::pg::TaskRunner& at(std::size_t i) {
    while (runners.size() <= i) runners.push_back(std::make_unique<platform::pg::TaskRunner>());
    return *runners[i];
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
      platform::pg::TaskRunner* runner = &ioThreads.at(s * threads + t);
      running.emplace_back([=] {
        std::vector<platform::Task<void>> tasks;
        int finished = 0;
        for (int i = 0; i < perThread; ++i) {
          tasks.push_back(Writer(store, tally, seed * 1000 + i, until));
          if (tasks.back().Start(runner->Io(), [](void* f) { ++*static_cast<int*>(f); }, &finished))
            ++finished;
        }
        runner->RunUntil([&] { return finished == perThread; });
      });
    }
  }
  for (auto& t : running) t.join();
  return tallies;
}

std::unique_ptr<Store> OpenStore(const std::string& conninfo, int maxConns) {
  Options o;
  o.conninfo = conninfo;
  o.maxConns = maxConns;
  return std::make_unique<Store>(std::move(o));
}

TEST(PgStoreConcurrency, WritersOnSeveralStoresKeepIdsGaplessAndRangesApart) {
  const std::string conninfo = FreshDatabase();
  IoThreads threads;
  auto a = OpenStore(conninfo, 9);
  auto b = OpenStore(conninfo, 9);
  auto tallies = RunWriters(threads, {a.get(), b.get()}, 3, 8, 1500ms);

  std::map<int64_t, RateRecord> byNumber;  // the last state of each rate
  int overlaps = 0;
  int retired = 0;
  for (const ThreadTally& t : tallies) {
    EXPECT_THAT(t.failures, ::testing::IsEmpty());
    overlaps += t.overlaps;
    retired += t.retired;
    for (const RateRecord& r : t.created) {
      const int64_t n = std::stoll(r->RateID.substr(4));
      EXPECT_TRUE(byNumber.emplace(n, t.latest.at(r->RateID)).second)
          << "issued twice: " << r->RateID;
    }
  }
  EXPECT_GT(retired, 0);
  ASSERT_FALSE(byNumber.empty());
  EXPECT_GT(overlaps, 0);  // the writers did contend for the same ranges
  // Gapless: the numbers issued are exactly 1..N.
  EXPECT_EQ(byNumber.begin()->first, 1);
  EXPECT_EQ(byNumber.rbegin()->first, static_cast<int64_t>(byNumber.size()));
  // No two acknowledged rates of one country overlap, as created and retired.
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
                               "SELECT string_agg(version::text, ',' ORDER BY version)"
                               " FROM tarvex_schema_migrations"),
            "1,2,3,4,5");
  EXPECT_EQ(TestCluster::Query(conninfo, "SELECT count(*) FROM per_diem_rates"),
            std::to_string(created));
}

TEST(PgStoreConcurrency, ARestartUnderLoadLosesNoAcknowledgedWrite) {
  const std::string conninfo = FreshDatabase();
  IoThreads threads;
  auto a = OpenStore(conninfo, 4);
  auto b = OpenStore(conninfo, 4);
  std::vector<ThreadTally> tallies;
  std::thread writers([&] { tallies = RunWriters(threads, {a.get(), b.get()}, 2, 4, 2500ms); });
  // The cluster is restarted from the thread that started it: its server ends with that thread.
  std::this_thread::sleep_for(700ms);
  TestCluster::Shared().Restart();
  writers.join();

  std::vector<std::string> acknowledged;
  int unknown = 0;
  int failures = 0;
  for (const ThreadTally& t : tallies) {
    unknown += t.unknown;
    failures += static_cast<int>(t.failures.size());
    for (const std::string& f : t.failures) {
      EXPECT_THAT(f, ::testing::StartsWith("per_diem_rate: ")) << f;
    }
    for (const RateRecord& r : t.created) acknowledged.push_back(r->RateID.substr(4));
  }
  ASSERT_FALSE(acknowledged.empty());
  // Every acknowledged rate is stored; what else is stored was answered "outcome unknown".
  std::string list;
  for (const std::string& n : acknowledged) list += (list.empty() ? "" : ",") + n;
  EXPECT_EQ(TestCluster::Query(conninfo,
                               "SELECT count(*) FROM per_diem_rates WHERE seq IN (" + list + ")"),
            std::to_string(acknowledged.size()));
  const int stored = std::stoi(TestCluster::Query(conninfo, "SELECT count(*) FROM per_diem_rates"));
  EXPECT_GE(stored, static_cast<int>(acknowledged.size()));
  EXPECT_LE(stored, static_cast<int>(acknowledged.size()) + unknown);
  EXPECT_EQ(TestCluster::Query(conninfo, "SELECT last FROM per_diem_rate_seq"),
            std::to_string(stored));  // still gapless
  RecordProperty("acknowledged", static_cast<int>(acknowledged.size()));
  RecordProperty("unknown", unknown);
  RecordProperty("failed", failures);
}

}  // namespace
}  // namespace tarvex::store::pg
