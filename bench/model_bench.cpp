// A rate's JSON form, written for every rate of every answer, and the validation of a proposed
// rate, run on every create.
#include <benchmark/benchmark.h>

#include <string>

#include "model/rate.h"
#include "model/rate_testing.h"
#include "platform/base/datetime.h"
#include "platform/base/json.h"

namespace tarvex::model {
namespace {

using platform::DateTime;

// A proposed rate as the service receives one: short codes and amounts, a city, a longer
// regulation text.
NewRateInput proposedRate() {
  NewRateInput in = samples::ProposedRate("DE", "Stadt 17", DateTime::FromCivil(2024, 1, 1),
                                          DateTime::FromCivil(2024, 12, 31));
  in.SourceRegulation = "Bundesreisekostengesetz (BRKG) 6 Abs. 1";
  return in;
}

// That rate as the service stores it, with a creation instant with nanoseconds.
Rate storedRate() {
  return samples::StoredRate("PDR-4711", proposedRate(),
                             DateTime::FromCivil(2024, 6, 1, 12, 30, 45, 123456789));
}

// One rate into a buffer that keeps its capacity, as a connection's body buffer does.
void BM_WriteJSON(benchmark::State& state) {
  Rate r = storedRate();
  if (state.range(0) == 1) r.City = "München & Umgebung <Süd>";  // escapes and UTF-8
  std::string out;
  for (auto _ : state) {
    out.clear();
    platform::JsonWriter w(out, platform::JsonEscaping::Response);
    WriteJSON(w, r);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteJSON)->ArgName("escapes")->Arg(0)->Arg(1);

// A record that passes every check, and one refused at its last amount (the error text is built).
void BM_Validate(benchmark::State& state) {
  NewRateInput in = proposedRate();
  if (state.range(0) == 1) in.DepartureDay = "14.5";
  for (auto _ : state) {
    platform::Error err = in.Validate();
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_Validate)->ArgName("refused")->Arg(0)->Arg(1);

}  // namespace
}  // namespace tarvex::model
