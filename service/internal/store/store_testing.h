// What the store tests of every backend share: the error matcher, builders of proposed rates,
// and the table of overlap cases that each backend must decide alike.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "model/rate.h"
#include "model/rate_testing.h"
#include "platform/base/datetime.h"
#include "platform/base/errors.h"

namespace tarvex::store::samples {

using model::NewRateInput;
using platform::DateTime;

// Matches a failed `std::expected` or an `Error` whose chain holds `target` (by identity).
MATCHER_P(IsErr, target, "fails with \"" + target.text() + "\"") {
  platform::Error err;
  if constexpr (std::is_same_v<std::decay_t<decltype(arg)>, platform::Error>) {
    err = arg;
  } else {
    if (arg.has_value()) {
      *result_listener << "succeeded";
      return false;
    }
    err = arg.error();
  }
  *result_listener << "error \"" << err.text() << "\"";
  return !err.ok() && Is(err, target);
}

// A date-only text (00:00 UTC) or an RFC 3339 timestamp.
inline DateTime when(std::string_view text) {
  auto t = text.find('T') == std::string_view::npos ? platform::ParseDateOnly(text)
                                                    : platform::ParseRFC3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(DateTime());
}

// A proposed rate of `country` and `city` valid from `from` to `to` ("" for open-ended).
inline NewRateInput input(std::string country, std::optional<std::string> city,
                          std::string_view from, std::string_view to = "") {
  return model::samples::ProposedRate(std::move(country), std::move(city), when(from),
                                      to.empty() ? std::nullopt : std::optional(when(to)));
}

inline NewRateInput de(std::string_view from, std::string_view to = "") {
  return input("DE", std::nullopt, from, to);
}

// A proposed rate, the rates stored before it, and whether it overlaps one of them.
struct OverlapCase {
  std::string name;
  std::vector<NewRateInput> stored;
  NewRateInput in;
  bool overlaps;
};

inline std::vector<OverlapCase> OverlapCases() {
  return {
      {"same key, open-ended later start", {de("2024-01-01")}, de("2025-01-01"), true},
      {"another city", {de("2024-01-01")}, input("DE", "Berlin", "2025-01-01"), false},
      {"another country", {de("2024-01-01")}, input("FR", std::nullopt, "2025-01-01"), false},
      {"country compared with case",
       {de("2024-01-01")},
       input("de", std::nullopt, "2024-01-01"),
       false},
      {"city compared with case",
       {input("DE", "Berlin", "2024-01-01")},
       input("DE", "berlin", "2024-01-01"),
       false},
      {"same city",
       {input("DE", "Berlin", "2024-01-01")},
       input("DE", "Berlin", "2030-01-01"),
       true},
      {"empty city is the key of an absent one",
       {de("2024-01-01")},
       input("DE", "", "2024-01-01", "2024-01-01"),
       true},
      {"country and city are not run together",
       {input("DE", "Xa", "2024-01-01")},
       input("DEX", "a", "2024-01-01"),
       false},
      {"wholly before", {de("2025-01-01")}, de("2024-01-01", "2024-12-31"), false},
      {"before, but open-ended", {de("2025-01-01")}, de("2024-01-01"), true},
      {"wholly after", {de("2024-01-01", "2024-06-30")}, de("2024-07-01", "2024-07-31"), false},
      {"inside", {de("2024-01-01", "2024-12-31")}, de("2024-03-01", "2024-03-01"), true},
      {"around", {de("2024-03-01", "2024-03-31")}, de("2024-01-01", "2024-12-31"), true},
      {"retired rates still block",
       {de("2020-01-01", "2020-12-31")},
       de("2020-06-01", "2020-06-30"),
       true},
      {"a stored start on the new last day",
       {de("2024-07-01")},
       de("2024-01-01", "2024-07-01"),
       true},
      // 2024-06-30T01:00+02:00 is 23:00 UTC on 29 June, before the stored last day.
      {"instants, not wall-clock texts",
       {de("2024-01-01", "2024-06-30")},
       de("2024-06-30T01:00:00+02:00"),
       true},
      // 2024-07-01T01:00+02:00 is 23:00 UTC on 30 June, after the stored last day's 00:00.
      {"an instant after the last day's midnight",
       {de("2024-01-01", "2024-06-30")},
       de("2024-07-01T01:00:00+02:00"),
       false},
      {"an open range reaches 9999-12-31", {de("2024-01-01")}, de("9999-12-31"), true},
      // An open range has no end: it meets every later start, also one after 9999-12-31T00:00Z.
      {"an open range meets a start after 9999-12-31T00:00Z",
       {de("2024-01-01")},
       de("9999-12-31T12:00:00Z"),
       true},
      {"an open range meets a start at the year's last instant",
       {de("2024-01-01")},
       input("DE", std::nullopt, "9999-12-31T23:59:59.999999999Z",
             "9999-12-31T23:59:59.999999999Z"),
       true},
      {"a start after 9999-12-31T00:00Z meets a stored open range",
       {de("9999-12-31T00:00:01Z")},
       de("2024-01-01"),
       true},
      {"a range closed on 9999-12-31 misses a later start",
       {de("2024-01-01", "9999-12-31")},
       de("9999-12-31T00:00:01Z"),
       false},
      {"a far-future start meets only what reaches it",
       {de("2024-01-01", "9999-12-30")},
       de("9999-12-31"),
       false},
      {"any one of several",
       {de("2020-01-01", "2020-12-31"), de("2022-01-01", "2022-12-31"), de("2024-01-01")},
       de("2022-12-31", "2023-12-31"),
       true},
      {"the gap between several",
       {de("2020-01-01", "2020-12-31"), de("2022-01-01", "2022-12-31"), de("2024-01-01")},
       de("2023-01-01", "2023-12-31"),
       false},
  };
}

}  // namespace tarvex::store::samples
