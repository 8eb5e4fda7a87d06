// Load on the PostgreSQL backend alone, without HTTP, beside pgbench on the same database
// (bench/pg.sh, part of bench/run): `threads` io threads, each with its own io_context and
// `inflight` operations in flight, for a bounded time. Prints the operations per second.
//
// Reads find PDR-1..PDR-populate (of `country`, one city each, stored here unless PDR-populate
// exists already); a listing asks for `country`; creations add rates of FR.
//
//   pg_load --conninfo "host=/tmp/x dbname=bench" --op get|create|list --threads 4
//           --inflight 4 --seconds 10 [--populate 1000] [--country DE] [--tag w]
//
// A creation's city is "<tag><worker>-<n>": runs that create into one database need tags of
// their own.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/datetime.h"
#include "platform/pg/pool.h"
#include "store/pg/store.h"
#include "testing/pg/cluster.h"

namespace {

using namespace tarvex;
using Clock = std::chrono::steady_clock;

struct Args {
  std::string conninfo;
  std::string op = "get";
  int threads = 4;
  int inflight = 4;
  double seconds = 10;
  int populate = 1000;
  std::string country = "DE";
  std::string tag = "w";
};

model::NewRateInput rateOf(const std::string& country, const std::string& city, int year) {
  model::NewRateInput in;
  in.Country = country;
  in.City = city;
  in.Currency = "EUR";
  in.FullDay = "28.00";
  in.PartialDayMin8h = "14.00";
  in.ArrivalDay = "14.00";
  in.DepartureDay = "14.00";
  in.ValidFrom = platform::DateTime::FromCivil(year, 1, 1);
  in.ValidTo = platform::DateTime::FromCivil(year, 12, 31);
  in.SourceRegulation = "BRKG 6";
  return in;
}

struct Tally {
  long ok = 0;
  long failed = 0;
  std::string firstError;
};

platform::Task<void> Worker(store::pg::Store* s, const Args* a, Tally* t, unsigned seed,
                            Clock::time_point until) {
  std::mt19937 rng(seed);
  const platform::Context ctx;
  const platform::DateTime now = platform::WallClock();
  long n = 0;
  while (Clock::now() < until) {
    platform::Error err;
    if (a->op == "get") {
      const std::string id = "PDR-" + std::to_string(1 + rng() % a->populate);
      auto r = co_await s->Get(ctx, id);
      if (!r) err = r.error();
    } else if (a->op == "list") {
      const store::ListFilter f{.Country = a->country, .ActiveOnly = false};
      auto r = co_await s->List(ctx, f);
      if (!r) err = r.error();
    } else {
      const model::NewRateInput in =
          rateOf("FR", a->tag + std::to_string(seed) + "-" + std::to_string(n++), 2024);
      auto r = co_await s->Create(ctx, in, "bench", now);
      if (!r) err = r.error();
    }
    if (!err.ok()) {
      if (t->failed++ == 0) t->firstError = err.text();
    } else {
      ++t->ok;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--conninfo")
      a.conninfo = v;
    else if (k == "--op")
      a.op = v;
    else if (k == "--threads")
      a.threads = std::atoi(v.c_str());
    else if (k == "--inflight")
      a.inflight = std::atoi(v.c_str());
    else if (k == "--seconds")
      a.seconds = std::atof(v.c_str());
    else if (k == "--populate")
      a.populate = std::atoi(v.c_str());
    else if (k == "--country")
      a.country = v;
    else if (k == "--tag")
      a.tag = v;
    else {
      std::fprintf(stderr, "pg_load: unknown argument %s\n", k.c_str());
      return 2;
    }
  }
  // One runner (io_context) per load thread and one for populating; they outlive the store.
  std::vector<std::unique_ptr<platform::pg::TaskRunner>> runners;
  for (int i = 0; i <= a.threads; ++i)
    runners.push_back(std::make_unique<platform::pg::TaskRunner>());
  store::pg::Options o;
  o.conninfo = a.conninfo;
  o.maxConns = a.inflight * a.threads;
  auto s = std::make_unique<store::pg::Store>(o);

  if (a.op != "create") {
    // Rates PDR-1.. PDR-populate, each of its own city, for the reads to find.
    platform::pg::TaskRunner& runner = *runners.back();
    const std::string last = "PDR-" + std::to_string(a.populate);
    auto have = runner.Run(s->Get(platform::Context(), last));
    for (int i = 1; !have && i <= a.populate; ++i) {
      const model::NewRateInput in = rateOf(a.country, "city-" + std::to_string(i), 2024);
      auto r = runner.Run(s->Create(platform::Context(), in, "bench", platform::WallClock()));
      if (!r) {
        std::fprintf(stderr, "pg_load: populate: %s\n", r.error().text().c_str());
        return 1;
      }
    }
  }

  std::vector<Tally> tallies(a.threads * a.inflight);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  const auto until =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(a.seconds));
  for (int t = 0; t < a.threads; ++t) {
    threads.emplace_back([&, t] {
      platform::pg::TaskRunner& runner = *runners[t];
      std::vector<platform::Task<void>> tasks;
      int finished = 0;
      for (int i = 0; i < a.inflight; ++i) {
        tasks.push_back(Worker(s.get(), &a, &tallies[t * a.inflight + i], t * 1000 + i, until));
        if (tasks.back().Start(runner.Io(), [](void* f) { ++*static_cast<int*>(f); }, &finished))
          ++finished;
      }
      runner.RunUntil([&] { return finished == a.inflight; });
    });
  }
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  long ok = 0, failed = 0;
  std::string firstError;
  for (const Tally& t : tallies) {
    ok += t.ok;
    failed += t.failed;
    if (firstError.empty()) firstError = t.firstError;
  }
  std::printf(
      "op=%s threads=%d inflight=%d connections=%d seconds=%.2f ok=%ld failed=%ld tps=%.0f\n",
      a.op.c_str(), a.threads, a.inflight, a.threads * a.inflight, secs, ok, failed, ok / secs);
  if (failed) std::printf("first error: %s\n", firstError.c_str());
  s.reset();
  return failed ? 1 : 0;
}
