// The pool's connections move between io threads: several threads, each with its own
// io_context, share fewer connections than they have requests in flight.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/pg/pool.h"
#include "testing/pg/cluster.h"

namespace tarvex::platform::pg {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Tally {
  int ok = 0;
  std::vector<std::string> failures;
};

Task<void> Worker(Pool* pool, boost::asio::io_context* io, Tally* t, int64_t base,
                  Clock::time_point until) {
  for (int64_t i = 0; Clock::now() < until && i < 100000; ++i) {
    const auto deadline = Clock::now() + 5s;
    auto lease = co_await pool->Acquire(*io, Pool::Purpose::kRead, deadline);
    if (!lease) {
      t->failures.push_back(lease.error().text());
      continue;
    }
    Params p;
    p.Int8(base + i);
    Outcome out = co_await (*lease)->Exec(0, p, deadline - Clock::now());
    if (!out.error.ok() || !out.result.ok() || out.result.int8(0, 0) != base + i + 1) {
      t->failures.push_back(!out.error.ok() ? out.error.text() : out.result.message());
      continue;
    }
    ++t->ok;
  }
}

// Four threads with three requests each share two connections: every request is served, by
// whichever connection comes free, and the pool never holds more than its budget.
TEST(PoolConcurrency, ThreadsShareTheBudgetOfConnections) {
  const std::string conninfo = TestCluster::Shared().NewDatabase();
  PoolOptions o;
  o.conninfo = conninfo;
  o.statements = {"SELECT $1::int8 + 1"};
  o.maxConns = 2;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 3;
  std::vector<std::unique_ptr<TaskRunner>> runners;
  for (int i = 0; i < kThreads; ++i) runners.push_back(std::make_unique<TaskRunner>());
  auto pool = std::make_unique<Pool>(o);
  std::vector<Tally> tallies(kThreads * kPerThread);
  std::atomic<int> mostOpen{0};
  std::atomic<bool> running{true};
  std::thread watcher([&] {
    while (running) {
      mostOpen = std::max(mostOpen.load(), pool->counts().open);
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto until = Clock::now() + 1s;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      TaskRunner& runner = *runners[t];
      std::vector<Task<void>> tasks;
      int finished = 0;
      for (int i = 0; i < kPerThread; ++i) {
        const int k = t * kPerThread + i;
        tasks.push_back(Worker(pool.get(), &runner.Io(), &tallies[k], k * 1000000, until));
        if (tasks.back().Start(runner.Io(), [](void* f) { ++*static_cast<int*>(f); }, &finished))
          ++finished;
      }
      runner.RunUntil([&] { return finished == kPerThread; });
    });
  }
  for (auto& t : threads) t.join();
  running = false;
  watcher.join();
  int ok = 0;
  for (const Tally& t : tallies) {
    EXPECT_THAT(t.failures, ::testing::IsEmpty());
    EXPECT_GT(t.ok, 0);
    ok += t.ok;
  }
  RecordProperty("served", ok);
  EXPECT_LE(mostOpen.load(), 2);
  pool.reset();  // before the runners, and after: both orders are sound
}

}  // namespace
}  // namespace tarvex::platform::pg
