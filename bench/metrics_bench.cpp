// What counting costs a request with -metrics: the two clock readings around the handler, one
// counter and one histogram observation, and the idle gauge's rise and fall around a kept-alive
// connection's wait for it, each on the calling thread's own cells; and, for scale, a scrape of
// a registry the size of the service's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "platform/metrics/health.h"
#include "platform/metrics/registry.h"

namespace tarvex::platform::metrics {
namespace {

void BM_CountARequest(benchmark::State& state) {
  Registry r;
  Counter c = r.AddCounter("bench_requests_total", "Requests.", {{"code", "200"}});
  Histogram h =
      r.AddHistogram("bench_request_duration_seconds", "Durations.", DurationBounds(), 1e9);
  Gauge idle = r.AddGauge("bench_connections_idle", "Idle.");
  for (auto _ : state) {
    idle.Inc();
    benchmark::ClobberMemory();
    idle.Dec();
    const auto start = std::chrono::steady_clock::now();
    benchmark::ClobberMemory();
    c.Add();
    h.Observe(static_cast<std::uint64_t>((std::chrono::steady_clock::now() - start).count()));
  }
}
BENCHMARK(BM_CountARequest)->Threads(1)->Threads(4);

void BM_Scrape(benchmark::State& state) {
  Registry r;
  for (int route = 0; route < 4; ++route) {
    for (int i = 0; i < 44; ++i)
      r.AddCounter("bench_requests_total", "Requests.",
                   {{"route", std::to_string(route)}, {"code", std::to_string(i)}}, true)
          .Add();
    r.AddHistogram("bench_request_duration_seconds", "Durations.", DurationBounds(), 1e9,
                   {{"route", std::to_string(route)}})
        .Observe(1000);
  }
  for (auto _ : state) benchmark::DoNotOptimize(r.Expose());
}
BENCHMARK(BM_Scrape);

}  // namespace
}  // namespace tarvex::platform::metrics
