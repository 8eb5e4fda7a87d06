// A year's table at once on the in-memory store: reading a CSV table of 10,000 rows as the
// import endpoint does, and importing it with its supersession into a register that holds last
// year's rate of each of its keys. The import holds the store's lock throughout; its cost is
// the time every other operation may wait.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "httpapi/tables.h"
#include "model/rate_testing.h"
#include "platform/base/context.h"
#include "platform/base/datetime.h"
#include "store/memory.h"
#include "testing/task_testing.h"

namespace tarvex::store {
namespace {

using model::NewRateInput;
using platform::DateTime;

const DateTime kNow = DateTime::FromCivil(2025, 12, 1, 12);

NewRateInput rateOf(int key, int year) {
  NewRateInput in = model::samples::ProposedRate("DE", "City " + std::to_string(key),
                                                 DateTime::FromCivil(year, 1, 1), std::nullopt);
  in.SourceRegulation = "ARVVwV " + std::to_string(year);
  return in;
}

std::string tableCSV(int rows) {
  std::string csv =
      "country,city,currency,full_day,partial_day_min8h,arrival_day,departure_day,valid_from,"
      "source_regulation\r\n";
  for (int i = 0; i < rows; ++i)
    csv +=
        "DE,City " + std::to_string(i) + ",EUR,29.00,15.00,15.00,15.00,2026-01-01,ARVVwV 2026\r\n";
  return csv;
}

void BM_ReadTableCSV(benchmark::State& state) {
  const std::string csv = tableCSV(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto rows = httpapi::parseTableCSV(csv, false);
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * csv.size()));
}
BENCHMARK(BM_ReadTableCSV)->Arg(10'000)->Unit(benchmark::kMillisecond);

// Each repetition: a fresh store with one open-ended 2025 rate per key, then the 2026 table of
// the same keys with supersession (every row creates a rate, every old rate is retired).
void BM_ImportTableSuperseding(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  TableImport t;
  for (int i = 0; i < n; ++i) t.Rows.push_back(rateOf(i, 2026));
  t.SupersedeFrom = DateTime::FromCivil(2026, 1, 1);
  const platform::Context ctx;
  for (auto _ : state) {
    state.PauseTiming();
    auto mem = NewMemory();
    for (int i = 0; i < n; ++i)
      if (!mem->CreateSync(ctx, rateOf(i, 2025), "alice", kNow)) std::abort();
    state.ResumeTiming();
    auto out = mem->ImportTableSync(ctx, t, "alice", kNow);
    if (!out || out->Created.size() != static_cast<std::size_t>(n)) std::abort();
    state.PauseTiming();
    mem.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ImportTableSuperseding)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvex::store
