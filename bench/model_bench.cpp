// A rate's JSON form, written for every rate of every answer, and the validation of a proposed
// rate, run on every create.
#include <benchmark/benchmark.h>

#include <string>

#include "model/rate.h"
#include "platform/datetime.h"
#include "platform/json.h"

namespace tarvex::model {
namespace {

using platform::DateTime;

// A rate as the service stores one: short codes and amounts, a city, a longer regulation text,
// a creation instant with nanoseconds.
Rate storedRate() {
  Rate r;
  r.RateID = "PDR-4711";
  r.Country = "DE";
  r.City = "Stadt 17";
  r.Currency = "EUR";
  r.FullDay = "28.00";
  r.PartialDayMin8h = "14.00";
  r.ArrivalDay = "14.00";
  r.DepartureDay = "14.00";
  r.ValidFrom = DateTime::FromCivil(2024, 1, 1);
  r.ValidTo = DateTime::FromCivil(2024, 12, 31);
  r.SourceRegulation = "Bundesreisekostengesetz (BRKG) 6 Abs. 1";
  r.CreatedBy = "alice";
  r.CreatedAt = DateTime::FromCivil(2024, 6, 1, 12, 30, 45, 123456789);
  return r;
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

NewRateInput proposedRate() {
  NewRateInput in;
  in.Country = "DE";
  in.City = "Stadt 17";
  in.Currency = "EUR";
  in.FullDay = "28.00";
  in.PartialDayMin8h = "14.00";
  in.ArrivalDay = "14.00";
  in.DepartureDay = "14.00";
  in.ValidFrom = DateTime::FromCivil(2024, 1, 1);
  in.ValidTo = DateTime::FromCivil(2024, 12, 31);
  in.SourceRegulation = "Bundesreisekostengesetz (BRKG) 6 Abs. 1";
  return in;
}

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
