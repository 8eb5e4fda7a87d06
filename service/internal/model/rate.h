// The per-diem rate records: `NewRateInput`, a proposed rate, and `Rate`, a stored one,
// with the JSON form of a `Rate` and the validation of a `NewRateInput`.
// Used by the store (which keeps rates) and the HTTP API (which reads and writes them).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/datetime.h"
#include "platform/base/errors.h"
#include "platform/base/json.h"

namespace tarvex::model {

// NewRateInput
// A proposed rate, the argument of a store's `Create`. Texts are bytes as received; amounts are
// decimal text with two decimals and are never turned into numbers.
struct NewRateInput {
  std::string Country;                        // ISO 3166-1 alpha-2
  std::optional<std::string> City;            // absent for a rate of the whole country
  std::string Currency;                       // ISO 4217
  std::string FullDay;                        // amount for a full day
  std::string PartialDayMin8h;                // amount for a partial day of at least eight hours
  std::string ArrivalDay;                     // amount for the day of arrival
  std::string DepartureDay;                   // amount for the day of departure
  platform::DateTime ValidFrom;               // first day of validity
  std::optional<platform::DateTime> ValidTo;  // last day of validity; absent while open-ended
  std::string SourceRegulation;               // the regulation that sets the rate

  // NewRateInput::Validate()
  // Checks the shape of codes, texts, amounts and dates, in a fixed order, and returns the first
  // failure as a plain error with a fixed message; an empty error when the record passes.
  platform::Error Validate() const;
};

// Rate
// A stored rate. Fields 2 to 11 are copied from the `NewRateInput` it was created from (see
// `MakeRate`); after creation only `ValidTo` ever changes.
struct Rate {
  std::string RateID;  // issued by the store; the identity of the rate
  std::string Country;
  std::optional<std::string> City;
  std::string Currency;
  std::string FullDay;
  std::string PartialDayMin8h;
  std::string ArrivalDay;
  std::string DepartureDay;
  platform::DateTime ValidFrom;
  std::optional<platform::DateTime> ValidTo;
  std::string SourceRegulation;
  std::string CreatedBy;         // the principal that created the rate
  platform::DateTime CreatedAt;  // the instant of creation, in the creator's offset
  std::optional<std::string> RateChangeAttestationRef;

  friend bool operator==(const Rate&, const Rate&) = default;
};

// MakeRate()
// The stored rate made from the proposed rate `in`: its fields copied unchanged (no trimming,
// no change of case, date-times in their own offsets), with the id `rateID`, the creator
// `createdBy` and the instant of creation `createdAt`; no attestation.
Rate MakeRate(const NewRateInput& in, std::string rateID, std::string_view createdBy,
              const platform::DateTime& createdAt);

// RateText
// The text fields of a `Rate`, in field order.
enum class RateText : std::size_t {
  RateID,
  Country,
  City,
  Currency,
  FullDay,
  PartialDayMin8h,
  ArrivalDay,
  DepartureDay,
  SourceRegulation,
  CreatedBy,
  RateChangeAttestationRef,
};
inline constexpr std::size_t kRateTexts = 11;

// TextPlaces
// Where `WriteJSON` wrote each text of a rate into its writer's buffer: the offsets of the
// string's opening quote and of the byte after its closing quote, by `RateText`; {0, 0} for an
// absent optional text.
using TextPlaces = std::array<std::array<std::size_t, 2>, kRateTexts>;

// WriteJSON()
// The JSON form of a rate: one object, keys in field order, the keys of absent optional
// fields left out, amounts as strings, date-times as RFC 3339 in their own offset. With
// `places`, also where each text went.
void WriteJSON(platform::JsonWriter& w, const Rate& rate, TextPlaces* places = nullptr);

// True for "sha256:" followed by 64 lower-case hex digits (an attestation reference).
bool MatchesSha256(std::string_view text);

}  // namespace tarvex::model
