// Reading a proposed rate from a create request, in both encodings the endpoint takes.
#include <benchmark/benchmark.h>

#include <string>

#include "httpapi/decode.h"
#include "platform/base/context.h"
#include "platform/http/request.h"

namespace tarvex::httpapi {
namespace {

using platform::http::Message;
using platform::http::Request;

// Content-Length is taken from `body` before the move on the following line, since a moved-from
// string no longer has a dependable size. The path equals the target because no query string is
// used.
Message createRequest(std::string_view contentType, std::string body) {
  Message m;
  m.method = "POST";
  m.target = "/admin/per-diem-rates/";
  m.path = m.target;
  m.header.Add("Host", "127.0.0.1:8080");
  m.header.Add("Content-Type", contentType);
  m.header.Add("Content-Length", std::to_string(body.size()));
  m.body = std::move(body);
  return m;
}

// The request is built once, outside the timed loop, so an iteration measures the decoding alone.
// A body that `parseNewRate` rejects marks the run as failed, so refusals are not reported as a
// timing.
void parse(benchmark::State& state, const Message& m) {
  const Request r(m, platform::Context());
  for (auto _ : state) {
    auto in = parseNewRate(r);
    if (!in) state.SkipWithError(in.error().text().c_str());
    benchmark::DoNotOptimize(in);
  }
}

// The adjacent raw literals join into one object without line breaks.
void BM_ParseNewRateJSON(benchmark::State& state) {
  parse(state, createRequest(
                   "application/json",
                   R"({"country":"DE","city":"Stadt 17","currency":"EUR","full_day":"28.00",)"
                   R"("partial_day_min8h":"14.00","arrival_day":"14.00","departure_day":"14.00",)"
                   R"("valid_from":"2024-01-01T00:00:00Z","valid_to":"2024-12-31T00:00:00Z",)"
                   R"("source_regulation":"Bundesreisekostengesetz (BRKG) 6 Abs. 1"})"));
}
BENCHMARK(BM_ParseNewRateJSON);

// Carries the same nine fields as the JSON body, percent-encoded: `Stadt+17` decodes to "Stadt 17"
// and `%28BRKG%29` to "(BRKG)". Dates are bare days here, not timestamps.
void BM_ParseNewRateForm(benchmark::State& state) {
  parse(state, createRequest("application/x-www-form-urlencoded",
                             "country=DE&city=Stadt+17&currency=EUR&full_day=28.00"
                             "&partial_day_min8h=14.00&arrival_day=14.00&departure_day=14.00"
                             "&valid_from=2024-01-01&valid_to=2024-12-31"
                             "&source_regulation=Bundesreisekostengesetz+%28BRKG%29+6+Abs.+1"));
}
BENCHMARK(BM_ParseNewRateForm);

}  // namespace
}  // namespace tarvex::httpapi
