// Sample rates for the tests and benchmarks of the model, the store and the HTTP API: one
// place that spells out a plausible rate, so that each test says only what it varies.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "model/rate.h"
#include "platform/base/datetime.h"

namespace tarvex::model::samples {

// A proposed rate of `country` and `city` (absent: the whole country) valid from `from` to `to`
// (absent: open-ended), in EUR with the amounts 28.00 for a full day and 14.00 for the others,
// set by "BRKG 6". It passes validation when the country, city and range do.
inline NewRateInput ProposedRate(std::string country, std::optional<std::string> city,
                                 platform::DateTime from,
                                 std::optional<platform::DateTime> to = std::nullopt) {
  NewRateInput in;
  in.Country = std::move(country);
  in.City = std::move(city);
  in.Currency = "EUR";
  in.FullDay = "28.00";
  in.PartialDayMin8h = "14.00";
  in.ArrivalDay = "14.00";
  in.DepartureDay = "14.00";
  in.ValidFrom = from;
  in.ValidTo = to;
  in.SourceRegulation = "BRKG 6";
  return in;
}

// The rate `rateID` as a store keeps it when alice created it from `in` at `createdAt` (by
// default 2024-01-02T03:04:05.5+01:00, which has a fraction and an offset to write).
inline Rate StoredRate(std::string rateID, const NewRateInput& in,
                       const platform::DateTime& createdAt =
                           platform::DateTime::FromCivil(2024, 1, 2, 3, 4, 5, 500'000'000, 3600)) {
  return MakeRate(in, std::move(rateID), "alice", createdAt);
}

}  // namespace tarvex::model::samples
