// The router on the service's four routes: each request is matched on views of its path, and
// only a wildcard's value is copied out.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/base/context.h"
#include "platform/http/mux.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "testing/task_testing.h"

namespace tarvex::platform::http {
namespace {

struct Case {
  const char* method;
  const char* path;
};
// 0 detail, 1 list, 2 retire, 3 an unknown path (404), 4 a path without its slash (301).
constexpr Case kCases[] = {
    {"GET", "/admin/per-diem-rates/PDR-4711"},
    {"GET", "/admin/per-diem-rates/"},
    {"POST", "/admin/per-diem-rates/PDR-4711/retire"},
    {"GET", "/admin/other"},
    {"GET", "/admin/per-diem-rates"},
};

void BM_MuxServe(benchmark::State& state) {
  Mux mux;
  std::size_t served = 0;
  auto count = [&served](ResponseWriter&, const Request& r) -> Task<void> {
    served += r.PathValue("rate_id").size() + 1;
    co_return;
  };
  mux.Handle("GET /admin/per-diem-rates/{$}", count);
  mux.Handle("POST /admin/per-diem-rates/{$}", count);
  mux.Handle("GET /admin/per-diem-rates/{rate_id}", count);
  mux.Handle("POST /admin/per-diem-rates/{rate_id}/retire", count);

  const Case& c = kCases[state.range(0)];
  Message m;
  m.method = c.method;
  m.target = c.path;
  m.path = c.path;
  const Request r(m, Context());
  ResponseWriter w;
  for (auto _ : state) {
    w.reset();
    RunNow(mux.ServeHTTP(w, r));
    benchmark::DoNotOptimize(served);
  }
  state.counters["status"] = w.statusCode();
}
BENCHMARK(BM_MuxServe)->ArgName("detail=0,list=1,retire=2,404=3,301=4")->DenseRange(0, 4);

}  // namespace
}  // namespace tarvex::platform::http
