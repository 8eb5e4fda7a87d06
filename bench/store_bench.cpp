// The in-memory store's operations. Create's cost must follow the rates of the one overlap key
// it touches, not the size of the store; Get is one lookup; a listing walks the rates in id
// order, in pieces its caller asks for; retires keep memory flat.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "httpapi/rates.h"
#include "model/rate_testing.h"
#include "platform/base/context.h"
#include "platform/base/datetime.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "store/memory.h"
#include "testing/task_testing.h"

namespace tarvex::store {
namespace {

using model::NewRateInput;
using platform::DateTime;

// A rate of its own `country` and `city` for the whole of `year`.
NewRateInput rateOf(std::string country, std::string city, int year) {
  NewRateInput in = model::samples::ProposedRate(std::move(country), std::move(city),
                                                 DateTime::FromCivil(year, 1, 1),
                                                 DateTime::FromCivil(year, 12, 31));
  in.SourceRegulation = "Bundesreisekostengesetz (BRKG) 6 Abs. 1";
  return in;
}

const DateTime kNow = DateTime::FromCivil(2024, 5, 15, 12);

// `count` rates, each of its own key: ten countries, a city per rate; half of them ended in
// 2024, half open-ended.
void fill(Memory& mem, int count) {
  static const char* countries[] = {"AT", "BE", "CH", "DE", "DK", "ES", "FR", "IT", "NL", "PL"};
  const platform::Context ctx;
  for (int i = 0; i < count; ++i) {
    NewRateInput in = rateOf(countries[i % 10], "City " + std::to_string(i), 2024);
    if (i % 2 == 0) in.ValidTo.reset();  // open-ended, so still active
    auto r = platform::RunNow(mem.Create(ctx, in, "alice", kNow));
    if (!r) std::abort();
  }
}

// Creating the first rate of a new key into a store that already holds `range(0)` rates of
// other keys. Each repetition starts from a fresh store; the iterations add 20,000 keys.
void BM_CreateNewKey(benchmark::State& state) {
  auto mem = NewMemory();
  fill(*mem, static_cast<int>(state.range(0)));
  std::vector<NewRateInput> inputs;
  inputs.reserve(state.max_iterations);
  for (benchmark::IterationCount i = 0; i < state.max_iterations; ++i) {
    inputs.push_back(rateOf("SE", "New " + std::to_string(i), 2024));
  }
  const platform::Context ctx;
  std::size_t next = 0;
  for (auto _ : state) {
    auto r = platform::RunNow(mem->Create(ctx, inputs[next++], "alice", kNow));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CreateNewKey)
    ->Arg(0)
    ->Arg(1'000)
    ->Arg(100'000)
    ->Iterations(20'000)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// A refused creation: the new range meets the one rate of its key, in a store of `range(0)`.
void BM_CreateOverlap(benchmark::State& state) {
  auto mem = NewMemory();
  fill(*mem, static_cast<int>(state.range(0)));
  const NewRateInput in = rateOf("DE", "City 3", 2024);
  const platform::Context ctx;
  for (auto _ : state) {
    auto r = platform::RunNow(mem->Create(ctx, in, "alice", kNow));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CreateOverlap)->Arg(0)->Arg(100'000);

// Creating 1,500,000 rates one after another into a store that starts empty, each of a key of
// its own: the slowest single creations show whether anything under the lock grows with the
// store in one step. Wall time per creation (the thread may be preempted on a busy machine).
void BM_CreateIntoGrowingStore(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<NewRateInput> inputs;
  inputs.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) inputs.push_back(rateOf("DE", "Grow " + std::to_string(i), 2024));
  const platform::Context ctx;
  std::vector<double> micros(static_cast<std::size_t>(count));
  for (auto _ : state) {
    auto mem = NewMemory();
    for (int i = 0; i < count; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      auto r =
          platform::RunNow(mem->Create(ctx, inputs[static_cast<std::size_t>(i)], "alice", kNow));
      const auto t1 = std::chrono::steady_clock::now();
      if (!r) std::abort();
      micros[static_cast<std::size_t>(i)] =
          std::chrono::duration<double, std::micro>(t1 - t0).count();
    }
    state.PauseTiming();
    mem.reset();
    state.ResumeTiming();
  }
  std::vector<double> sorted = micros;
  std::sort(sorted.begin(), sorted.end());
  state.counters["p99_us"] = sorted[sorted.size() * 99 / 100];
  state.counters["p99.99_us"] = sorted[sorted.size() * 9999 / 10000];
  state.counters["max_us"] = sorted.back();
  state.counters["over_1ms"] = static_cast<double>(
      std::count_if(sorted.begin(), sorted.end(), [](double us) { return us > 1000; }));
}
BENCHMARK(BM_CreateIntoGrowingStore)->Arg(1'500'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Listing a store of 10,000 rates as the list endpoint reads it (`ListInPieces`, in pieces of
// 64): all, active only, one country (a tenth). The listing's handles count nothing.
void BM_List(benchmark::State& state) {
  auto mem = NewMemory();
  fill(*mem, 10'000);
  ListFilter f;
  if (state.range(0) == 1) f.ActiveOnly = true;
  if (state.range(0) == 2) f.Country = "DE";
  const platform::Context ctx;
  std::size_t listed = 0;
  for (auto _ : state) {
    auto list = platform::RunNow(mem->ListInPieces(ctx, f));
    while (list->Next(64)) {
    }
    listed = list->Records().size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["rates"] = static_cast<double>(listed);
}
BENCHMARK(BM_List)->ArgName("all=0,active=1,country=2")->DenseRange(0, 2);

// The same listing of all 10,000 whole, through `List`: every handle a counted copy.
void BM_ListWhole(benchmark::State& state) {
  auto mem = NewMemory();
  fill(*mem, 10'000);
  const platform::Context ctx;
  for (auto _ : state) {
    auto list = platform::RunNow(mem->List(ctx, {}));
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListWhole);

// The list endpoint's answer for a store of 10,000 rates: the listing read in turns, measured
// and framed as pieces (not written to a socket).
void BM_ListEndpoint(benchmark::State& state) {
  auto mem = NewMemory();
  fill(*mem, 10'000);
  httpapi::Dependencies deps{.Store = mem, .Templates = nullptr, .Now = platform::WallClock};
  platform::http::Message m;
  m.method = "GET";
  m.target = "/admin/per-diem-rates/";
  m.path = m.target;
  const platform::http::Request r(m, platform::Context());
  platform::http::ResponseWriter w;
  for (auto _ : state) {
    w.reset();
    platform::RunNow(deps.List(w, r));
    benchmark::DoNotOptimize(w);
  }
  state.counters["status"] = w.statusCode();
}
BENCHMARK(BM_ListEndpoint);

// Reading a listing of `range(0)` rates in pieces of 64, as the endpoint does between its
// looks at the clock: the longest piece is how long one holds its thread at most.
void BM_ListInPieces(benchmark::State& state) {
  auto mem = NewMemory();
  fill(*mem, static_cast<int>(state.range(0)));
  double longest = 0;
  std::size_t listed = 0;
  for (auto _ : state) {
    RateListing list = mem->ListingSync({});
    for (bool more = true; more;) {
      const auto t0 = std::chrono::steady_clock::now();
      more = list.Next(64);
      const auto t1 = std::chrono::steady_clock::now();
      longest = std::max(longest, std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    listed = list.Records().size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["rates"] = static_cast<double>(listed);
  state.counters["longest_piece_us"] = longest;
}
BENCHMARK(BM_ListInPieces)->Arg(10'000)->Arg(300'000)->Unit(benchmark::kMillisecond);

// Resident memory of the process, in bytes.
double residentBytes() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// Retiring one rate of a store of 10,000 `range(0)` times, its last day moving between two
// days (with a listing now and then): resident memory after the retires over before them.
// A store that kept each replaced record grew by some 400 bytes a retire.
void BM_RetireMemory(benchmark::State& state) {
  const int retires = static_cast<int>(state.range(0));
  const platform::Context ctx;
  const DateTime days[] = {DateTime::FromCivil(2030, 6, 30), DateTime::FromCivil(2030, 7, 1)};
  for (auto _ : state) {
    auto mem = NewMemory();
    fill(*mem, 10'000);
    // One round first, so that the allocator's pools for both kinds of record exist.
    for (int i = 0; i < 1'000; ++i) {
      if (!platform::RunNow(mem->Retire(ctx, "PDR-1", days[i % 2], "bob", kNow))) std::abort();
    }
    const double before = residentBytes();
    for (int i = 0; i < retires; ++i) {
      if (!platform::RunNow(mem->Retire(ctx, "PDR-1", days[i % 2], "bob", kNow))) std::abort();
      if (i % 100'000 == 0) benchmark::DoNotOptimize(platform::RunNow(mem->List(ctx, {})));
    }
    const double after = residentBytes();
    state.counters["rss_before_MB"] = before / 1e6;
    state.counters["rss_after_MB"] = after / 1e6;
    state.counters["rss_after_over_before"] = after / before;
    state.counters["records_live"] = static_cast<double>(RateRecord::Live());
  }
}
BENCHMARK(BM_RetireMemory)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Get of a stored id (and of a missing one) in a store of `range(0)` rates.
void BM_Get(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  auto mem = NewMemory();
  fill(*mem, count);
  std::vector<std::string> ids;
  for (int i = 1; i <= 1024; ++i) ids.push_back("PDR-" + std::to_string(1 + (i * 7919) % count));
  const platform::Context ctx;
  std::size_t next = 0;
  for (auto _ : state) {
    auto r = platform::RunNow(mem->Get(ctx, ids[next++ & 1023]));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Get)->Arg(10'000)->Arg(100'000);

void BM_GetMissing(benchmark::State& state) {
  auto mem = NewMemory();
  fill(*mem, 10'000);
  const platform::Context ctx;
  for (auto _ : state) {
    auto r = platform::RunNow(mem->Get(ctx, "PDR-999999"));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GetMissing);

// The census a scrape of /metrics takes, of a store of `range(0)` rates: read from the counts
// the changes keep, under the store's lock, in time that does not grow with the store.
void BM_CountRates(benchmark::State& state) {
  auto mem = NewMemory();
  fill(*mem, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const RateCensus c = mem->CountSync();
    if (c.Active + c.Retired != state.range(0)) std::abort();
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_CountRates)->Arg(1'000'000);

}  // namespace
}  // namespace tarvex::store
