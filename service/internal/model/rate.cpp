/*
 * Checks proposed rates, copies them into stored ones and writes those as JSON. `MakeRate` does
 * not call `Validate`, so a caller that wants only well-formed rates has to validate first. The
 * text patterns are compile-time constants shared by `Validate` and `MatchesSha256`. `WriteJSON`
 * can also report where each text landed in the output buffer.
 */
#include "model/rate.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "platform/base/quote.h"

namespace tarvex::model {
namespace {

// Plain range tests do not depend on the locale, and bytes of a multi-byte UTF-8 character fail
// them.
constexpr bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }

// True for an empty text too, so each pattern has to fix the length itself.
constexpr bool allOf(std::string_view s, bool (*pred)(char)) {
  return std::all_of(s.begin(), s.end(), pred);
}

// TextPattern
// A pattern that must match the whole text, written as the regular expression in `source` and
// matched by plain character tests that accept exactly the same texts: the ranges are ASCII and
// case-sensitive, and a final line feed is just another byte that fails. Built at compile time
// and immutable, so concurrent matches share nothing they could change.
struct TextPattern {
  std::string_view source;
  // A plain function pointer: the lambdas below capture nothing, so they convert to it in a
  // constant expression.
  bool (*test)(std::string_view);

  bool Matches(std::string_view text) const { return test(text); }
};

// "DE" passes; "de", "D1" and "DEU" do not. Only the shape is tested, so an unassigned pair such
// as "XX" passes as well.
constexpr TextPattern countryPattern{
    "^[A-Z]{2}$", [](std::string_view s) { return s.size() == 2 && allOf(s, isUpper); }};

constexpr TextPattern currencyPattern{
    "^[A-Z]{3}$", [](std::string_view s) { return s.size() == 3 && allOf(s, isUpper); }};

constexpr TextPattern amountPattern{"^[0-9]+\\.[0-9]{2}$", [](std::string_view s) {
                                      // Four bytes is the shortest amount, as in "0.00". The check
                                      // also keeps `size() - 3` from wrapping around and leaves at
                                      // least one digit before the point, so ".00" fails.
                                      if (s.size() < 4) return false;
                                      // The point is found from the end: "28.00" has 5 bytes, so
                                      // it must be at index 2, with "28" before it and "00" after.
                                      const std::size_t dot = s.size() - 3;
                                      return s[dot] == '.' && allOf(s.substr(0, dot), isDigit) &&
                                             allOf(s.substr(dot + 1), isDigit);
                                    }};

// The length must be exactly 71 bytes, 7 for the prefix and 64 for the digits; capital A to F are
// refused.
constexpr TextPattern sha256Pattern{"^sha256:[0-9a-f]{64}$", [](std::string_view s) {
                                      constexpr std::string_view prefix = "sha256:";
                                      return s.size() == prefix.size() + 64 &&
                                             s.starts_with(prefix) &&
                                             allOf(s.substr(prefix.size()), isLowerHex);
                                    }};

// Both limits are compared with `std::string::size()`, so a letter such as "ö" in UTF-8 uses up
// two.
constexpr std::size_t kMaxCityBytes = 100;
constexpr std::size_t kMaxSourceRegulationBytes = 500;

}  // namespace

platform::Error NewRateInput::Validate() const {
  using platform::Error;
  using platform::Quote;

  if (!countryPattern.Matches(Country)) {
    return Error::New("country " + Quote(Country) +
                      " must be ISO 3166-1 alpha-2 (two uppercase letters)");
  }
  if (City && (City->empty() || City->size() > kMaxCityBytes)) {
    return Error::New("city, if set, must be 1..100 characters");
  }
  if (!currencyPattern.Matches(Currency)) {
    return Error::New("currency " + Quote(Currency) +
                      " must be ISO 4217 (three uppercase letters)");
  }
  // Pointers to the members avoid copying the amounts, and the names are the JSON keys, so the
  // message names the field as a client writes it.
  const std::pair<std::string_view, const std::string*> amounts[] = {
      {"full_day", &FullDay},
      {"partial_day_min8h", &PartialDayMin8h},
      {"arrival_day", &ArrivalDay},
      {"departure_day", &DepartureDay},
  };
  for (const auto& [field, amount] : amounts) {
    if (!amountPattern.Matches(*amount)) {
      return Error::New(std::string(field) + " " + Quote(*amount) +
                        " must be a decimal string with two decimals (e.g. '28.00')");
    }
  }
  if (ValidFrom.IsZero()) return Error::New("valid_from is required");
  // Equal dates pass, giving a rate valid for a single day. `ValidFrom` is known to be set by now,
  // so the comparison has a real first day.
  if (ValidTo && ValidTo->Before(ValidFrom)) {
    return Error::New("valid_to must not be before valid_from");
  }
  if (SourceRegulation.empty() || SourceRegulation.size() > kMaxSourceRegulationBytes) {
    return Error::New("source_regulation must be 1..500 characters");
  }
  return Error();
}

Rate MakeRate(const NewRateInput& in, std::string rateID, std::string_view createdBy,
              const platform::DateTime& createdAt) {
  // Designated initializers must follow the order of the members in `Rate`; reordering the struct
  // means reordering this list.
  return Rate{.RateID = std::move(rateID),
              .Country = in.Country,
              .City = in.City,
              .Currency = in.Currency,
              .FullDay = in.FullDay,
              .PartialDayMin8h = in.PartialDayMin8h,
              .ArrivalDay = in.ArrivalDay,
              .DepartureDay = in.DepartureDay,
              .ValidFrom = in.ValidFrom,
              .ValidTo = in.ValidTo,
              .SourceRegulation = in.SourceRegulation,
              .CreatedBy = std::string(createdBy),
              .CreatedAt = createdAt,
              .RateChangeAttestationRef = std::nullopt};
}

void WriteJSON(platform::JsonWriter& w, const Rate& rate, TextPlaces* places) {
  // Clears what an earlier call may have left, so that a text skipped below reads as {0, 0}.
  if (places != nullptr) *places = {};
  auto text = [&](std::string_view key, std::string_view value, RateText which) {
    w.Key(key);
    // Measured after the key, so the span covers only the quoted value: "FR" takes four bytes,
    // quotes included. Offsets count from the start of the writer's buffer, including whatever was
    // written before this object.
    const std::size_t begin = w.buffer().size();
    w.String(value);
    if (places != nullptr) (*places)[static_cast<std::size_t>(which)] = {begin, w.buffer().size()};
  };
  w.BeginObject();
  text("rate_id", rate.RateID, RateText::RateID);
  text("country", rate.Country, RateText::Country);
  if (rate.City) text("city", *rate.City, RateText::City);
  text("currency", rate.Currency, RateText::Currency);
  text("full_day", rate.FullDay, RateText::FullDay);
  text("partial_day_min8h", rate.PartialDayMin8h, RateText::PartialDayMin8h);
  text("arrival_day", rate.ArrivalDay, RateText::ArrivalDay);
  text("departure_day", rate.DepartureDay, RateText::DepartureDay);
  // Date-times bypass `text` because `RateText` has no entry for them, so their places are not
  // recorded.
  w.Key("valid_from");
  w.Time(rate.ValidFrom);
  if (rate.ValidTo) {
    w.Key("valid_to");
    w.Time(*rate.ValidTo);
  }
  text("source_regulation", rate.SourceRegulation, RateText::SourceRegulation);
  text("created_by", rate.CreatedBy, RateText::CreatedBy);
  w.Key("created_at");
  w.Time(rate.CreatedAt);
  // `MakeRate` leaves the reference unset, so a newly made rate is written without this key.
  if (rate.RateChangeAttestationRef) {
    text("rate_change_attestation_ref", *rate.RateChangeAttestationRef,
         RateText::RateChangeAttestationRef);
  }
  w.EndObject();
}

bool MatchesSha256(std::string_view text) { return sha256Pattern.Matches(text); }

}  // namespace tarvex::model
