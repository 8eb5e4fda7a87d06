/*
 * Pins the contract of the rate model: which proposed rates pass validation, the exact text of
 * each failure, the form of an attestation digest, and the JSON a rate is written as. The
 * validation tests are tables that share one runner: it takes a fresh passing record, lets the
 * case alter it, and compares the error text with the expected one. The JSON tests compare whole
 * output strings, so a change in key order, escaping or date format breaks them as much as a wrong
 * value. Messages and JSON are compared literally, so rewording either in the model means changing
 * it here too.
 */
#include "model/rate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "model/rate_testing.h"
#include "platform/base/datetime.h"
#include "platform/base/json.h"

namespace tarvex::model {
namespace {

using platform::DateTime;

// A proposed rate that passes every test; each case below breaks it in one way.
NewRateInput validInput() {
  // Both optional fields, the city and the end date, are set here, so a case about their absence
  // has to reset them.
  return samples::ProposedRate("DE", "Berlin", DateTime::FromCivil(2024, 1, 1),
                               DateTime::FromCivil(2024, 12, 31));
}

// `n` counts units, not bytes: a two-byte letter repeated 50 times gives 100 bytes. Zero or a
// negative count gives the empty string.
std::string repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

// The three messages that begin with a space are tails: a case puts the field's name and the
// quoted value in front, as in country "de" must be ISO 3166-1 alpha-2. The other four are
// complete and do not echo the value.
const std::string kCountryMsg = " must be ISO 3166-1 alpha-2 (two uppercase letters)";
const std::string kCurrencyMsg = " must be ISO 4217 (three uppercase letters)";
const std::string kAmountMsg = " must be a decimal string with two decimals (e.g. '28.00')";
const std::string kCityMsg = "city, if set, must be 1..100 characters";
const std::string kFromMsg = "valid_from is required";
const std::string kToMsg = "valid_to must not be before valid_from";
const std::string kSourceMsg = "source_regulation must be 1..500 characters";

struct ValidateCase {
  std::string name;
  std::function<void(NewRateInput&)> change;
  std::string want;  // the error text; empty when the record passes
};

// Each case gets its own record, so no change leaks into the next one. A mismatch does not stop
// the table, and the trace names the case that failed.
void runValidateCases(const std::vector<ValidateCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewRateInput in = validInput();
    c.change(in);
    // Success is compared as text too: a record that passes must yield an error whose text is
    // empty.
    EXPECT_EQ(in.Validate().text(), c.want);
  }
}

// Only the shape of the code is judged, not whether it is assigned. The cases also fix how a
// refused value is quoted: a line feed appears as \n and a byte that is not UTF-8 as \xff, while
// well-formed non-ASCII letters stay as they are.
TEST(ValidateTest, Country) {
  runValidateCases({
      {"DE", [](NewRateInput& in) { in.Country = "DE"; }, ""},
      {"ZZ, assigned to nobody", [](NewRateInput& in) { in.Country = "ZZ"; }, ""},
      {"lower case", [](NewRateInput& in) { in.Country = "de"; }, "country \"de\"" + kCountryMsg},
      {"one letter", [](NewRateInput& in) { in.Country = "D"; }, "country \"D\"" + kCountryMsg},
      {"three letters", [](NewRateInput& in) { in.Country = "DEU"; },
       "country \"DEU\"" + kCountryMsg},
      {"a digit", [](NewRateInput& in) { in.Country = "D1"; }, "country \"D1\"" + kCountryMsg},
      {"empty", [](NewRateInput& in) { in.Country = ""; }, "country \"\"" + kCountryMsg},
      {"final line feed", [](NewRateInput& in) { in.Country = "DE\n"; },
       "country \"DE\\n\"" + kCountryMsg},
      {"leading line feed", [](NewRateInput& in) { in.Country = "\nDE"; },
       "country \"\\nDE\"" + kCountryMsg},
      {"letter with diaeresis", [](NewRateInput& in) { in.Country = "\xc3\x84"; },
       "country \"\xc3\x84\"" + kCountryMsg},
      {"full-width letters", [](NewRateInput& in) { in.Country = "\xef\xbc\xa4\xef\xbc\xa5"; },
       "country \"\xef\xbc\xa4\xef\xbc\xa5\"" + kCountryMsg},
      {"byte that is not UTF-8", [](NewRateInput& in) { in.Country = "D\xff"; },
       "country \"D\\xff\"" + kCountryMsg},
  });
}

// The limit counts bytes, so 50 two-byte letters just fit and 60 do not, although 60 letters are
// fewer than 100. An absent city passes while an empty one fails, so the two must not be folded
// together.
TEST(ValidateTest, City) {
  runValidateCases({
      {"absent", [](NewRateInput& in) { in.City.reset(); }, ""},
      {"present and empty", [](NewRateInput& in) { in.City = ""; }, kCityMsg},
      {"100 bytes", [](NewRateInput& in) { in.City = std::string(100, 'a'); }, ""},
      {"101 bytes", [](NewRateInput& in) { in.City = std::string(101, 'a'); }, kCityMsg},
      {"50 two-byte letters, 100 bytes", [](NewRateInput& in) { in.City = repeat("ä", 50); }, ""},
      {"60 two-byte letters, 120 bytes", [](NewRateInput& in) { in.City = repeat("ä", 60); },
       kCityMsg},
  });
}

// The final line feed case requires the pattern to cover the whole value; a regular expression
// whose end anchor also matches before a last line feed would let it through.
TEST(ValidateTest, Currency) {
  runValidateCases({
      {"EUR", [](NewRateInput& in) { in.Currency = "EUR"; }, ""},
      {"lower case", [](NewRateInput& in) { in.Currency = "eur"; },
       "currency \"eur\"" + kCurrencyMsg},
      {"two letters", [](NewRateInput& in) { in.Currency = "EU"; },
       "currency \"EU\"" + kCurrencyMsg},
      {"four letters", [](NewRateInput& in) { in.Currency = "EURO"; },
       "currency \"EURO\"" + kCurrencyMsg},
      {"final line feed", [](NewRateInput& in) { in.Currency = "EUR\n"; },
       "currency \"EUR\\n\"" + kCurrencyMsg},
  });
}

TEST(ValidateTest, Amounts) {
  std::vector<ValidateCase> cases;
  // Leading zeros and any length of the whole part are accepted. The last value exceeds a signed
  // 64-bit integer, so a check that parsed the amount into one would wrongly refuse it.
  for (const char* good : {"28.00", "0.00", "007.50", "12345678901234567890.00"}) {
    cases.push_back({good, [good](NewRateInput& in) { in.FullDay = good; }, ""});
  }
  // Each pair holds the input and the way the message quotes it. They differ by more than the
  // quotation marks only for the line feed, which is shown escaped.
  const std::pair<const char*, const char*> bad[] = {
      {"28", "\"28\""},
      {"28.0", "\"28.0\""},
      {"28.000", "\"28.000\""},
      {".50", "\".50\""},
      {"28,00", "\"28,00\""},
      {"-1.00", "\"-1.00\""},
      {"+1.00", "\"+1.00\""},
      {" 28.00", "\" 28.00\""},
      {"28.00 ", "\"28.00 \""},
      {"28.", "\"28.\""},
      {"", "\"\""},
      {"2a.00", "\"2a.00\""},
      {"28.0a", "\"28.0a\""},
      {"28.00\n", "\"28.00\\n\""},
      {"\xd9\xa2\xd9\xa8.00", "\"\xd9\xa2\xd9\xa8.00\""},  // Arabic-Indic digits
  };
  // The quoted form doubles as the case's name. The lambda copies the pointer, which stays valid
  // because it points to a string literal.
  for (const auto& [text, quoted] : bad) {
    cases.push_back({quoted, [text](NewRateInput& in) { in.FullDay = text; },
                     std::string("full_day ") + quoted + kAmountMsg});
  }
  // Each amount is tested under its own name.
  cases.push_back({"partial day", [](NewRateInput& in) { in.PartialDayMin8h = "1"; },
                   "partial_day_min8h \"1\"" + kAmountMsg});
  cases.push_back({"arrival day", [](NewRateInput& in) { in.ArrivalDay = "1"; },
                   "arrival_day \"1\"" + kAmountMsg});
  cases.push_back({"departure day", [](NewRateInput& in) { in.DepartureDay = "1"; },
                   "departure_day \"1\"" + kAmountMsg});
  // Both amounts are malformed, so the expected text shows that the partial day is checked before
  // the departure day.
  cases.push_back({"partial and departure day: the first in order",
                   [](NewRateInput& in) {
                     in.PartialDayMin8h = "1,5";
                     in.DepartureDay = "2";
                   },
                   "partial_day_min8h \"1,5\"" + kAmountMsg});
  runValidateCases(cases);
}

TEST(ValidateTest, Dates) {
  // The same instant as the ValidFrom of the passing record, so a case that sets ValidTo to it
  // makes a range whose ends coincide, which is allowed.
  const DateTime from = DateTime::FromCivil(2024, 1, 1);
  runValidateCases({
      {"zero ValidFrom",
       [](NewRateInput& in) {
         // A default DateTime counts as not set. The source is broken as well, which shows that
         // ValidFrom is judged before it.
         in.ValidFrom = DateTime();
         in.SourceRegulation = "";
       },
       kFromMsg},
      {"zero instant written at +01:00",
       [](NewRateInput& in) {
         // 01:00 at an offset of 3600 seconds is 00:00 UTC on 1 January of year 1, the zero
         // instant. The check must therefore compare instants and not the civil fields or the
         // offset.
         in.ValidFrom = DateTime::FromCivil(1, 1, 1, 1, 0, 0, 0, 3600);
         in.ValidTo.reset();
       },
       kFromMsg},
      {"one nanosecond after the zero instant",
       [](NewRateInput& in) {
         in.ValidFrom = DateTime::FromCivil(1, 1, 1, 0, 0, 0, 1);
         in.ValidTo.reset();
       },
       ""},
      {"ValidTo absent", [](NewRateInput& in) { in.ValidTo.reset(); }, ""},
      {"ValidTo equal to ValidFrom", [from](NewRateInput& in) { in.ValidTo = from; }, ""},
      {"ValidTo one second earlier",
       [](NewRateInput& in) { in.ValidTo = DateTime::FromCivil(2023, 12, 31, 23, 59, 59); },
       kToMsg},
      {"ValidTo one nanosecond earlier",
       [from](NewRateInput& in) {
         // ValidFrom moves one nanosecond past midnight while ValidTo stays at midnight, so a
         // comparison cut to whole seconds would see them as equal and miss the failure.
         in.ValidFrom = DateTime::FromCivil(2024, 1, 1, 0, 0, 0, 1);
         in.ValidTo = from;
       },
       kToMsg},
      {"the same instant at other offsets",
       [](NewRateInput& in) {
         // Midnight at +02:00 is 22:00 UTC on the day before, exactly the ValidTo below, so the
         // range is valid although its end shows an earlier date.
         in.ValidFrom = DateTime::FromCivil(2024, 1, 1, 0, 0, 0, 0, 2 * 3600);
         in.ValidTo = DateTime::FromCivil(2023, 12, 31, 22, 0, 0);
       },
       ""},
      {"later wall-clock text but earlier instant",
       [](NewRateInput& in) {
         // 13:00 at +02:00 is 11:00 UTC, one hour before this 12:00 UTC start. Comparing the
         // written times would accept the range.
         in.ValidFrom = DateTime::FromCivil(2024, 1, 1, 12, 0, 0);
         in.ValidTo = DateTime::FromCivil(2024, 1, 1, 13, 0, 0, 0, 2 * 3600);
       },
       kToMsg},
  });
}

// Only the length in bytes is limited. Markup, line feeds and bytes that are not UTF-8 pass here,
// which leaves it to the JSON writer to escape or replace them.
TEST(ValidateTest, SourceRegulation) {
  runValidateCases({
      {"empty", [](NewRateInput& in) { in.SourceRegulation = ""; }, kSourceMsg},
      {"500 bytes", [](NewRateInput& in) { in.SourceRegulation = std::string(500, 'x'); }, ""},
      {"501 bytes", [](NewRateInput& in) { in.SourceRegulation = std::string(501, 'x'); },
       kSourceMsg},
      {"251 two-byte letters, 502 bytes",
       [](NewRateInput& in) { in.SourceRegulation = repeat("ä", 251); }, kSourceMsg},
      {"any content", [](NewRateInput& in) { in.SourceRegulation = "<script>\n\xff"; }, ""},
  });
}

// Each case breaks two fields and expects only the message of the one checked first, so reordering
// the checks in Validate changes what callers see.
TEST(ValidateTest, ReportsTheFirstFailureOnly) {
  runValidateCases({
      {"country before currency",
       [](NewRateInput& in) {
         in.Country = "xx";
         in.Currency = "xxx";
       },
       "country \"xx\"" + kCountryMsg},
      {"city before currency",
       [](NewRateInput& in) {
         in.City = "";
         in.Currency = "xxx";
       },
       kCityMsg},
      {"amount before ValidFrom",
       [](NewRateInput& in) {
         in.FullDay = "28";
         in.ValidFrom = DateTime();
       },
       "full_day \"28\"" + kAmountMsg},
      {"ValidTo before source regulation",
       [](NewRateInput& in) {
         in.ValidTo = DateTime::FromCivil(2020, 1, 1);
         in.SourceRegulation = "";
       },
       kToMsg},
  });
}

TEST(ValidateTest, FailuresArePlainErrors) {
  NewRateInput in = validInput();
  in.Country = "de";
  platform::Error first = in.Validate();
  platform::Error second = in.Validate();
  // Has to stop the test: if both calls succeeded, their empty texts would be equal and the next
  // check would pass without proving anything.
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.text(), second.text());
  EXPECT_FALSE(Is(first, second));  // no shared sentinel behind the message
  EXPECT_TRUE(first.cause().ok());
}

TEST(MatchesSha256Test, AcceptsExactlyTheAttestationForm) {
  // Sixteen digits four times give the 64 of a SHA-256 in hexadecimal. Dropping the first digit
  // before appending "A" or "g" keeps the length at 64, so those cases fail for the character
  // alone.
  const std::string hex = repeat("0123456789abcdef", 4);
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"sha256:" + hex, true},
      {"sha256:" + hex.substr(1), false},
      {"sha256:" + hex + "0", false},
      {"sha256:" + hex.substr(1) + "A", false},
      {"sha256:" + hex.substr(1) + "g", false},
      {"SHA256:" + hex, false},
      {"sha256:" + hex + "\n", false},
      {"sha256-" + hex, false},
      {hex, false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MatchesSha256(c.text), c.want);
  }
}

std::string toJSON(const Rate& rate) {
  std::string out;
  platform::JsonWriter w(out, platform::JsonEscaping::Response);
  WriteJSON(w, rate);
  return out;
}

TEST(WriteJSONTest, FullRate) {
  Rate r;
  r.RateID = "PDR-7";
  r.Country = "DE";
  r.City = "M\xc3\xbcnchen";
  r.Currency = "EUR";
  // The four amounts differ from one another, so two fields swapped by the writer would show in
  // the output.
  r.FullDay = "28.00";
  r.PartialDayMin8h = "14.00";
  r.ArrivalDay = "14.50";
  r.DepartureDay = "0.00";
  r.ValidFrom = DateTime::FromCivil(2024, 3, 1);
  // Half a second must come out as ".5", without trailing zeros, and the time keeps its own +02:00
  // offset instead of being turned into UTC.
  r.ValidTo = DateTime::FromCivil(2024, 12, 31, 10, 0, 0, 500'000'000, 2 * 3600);
  r.SourceRegulation = "BRKG <6> & \xff";
  r.CreatedBy = "alice";
  r.CreatedAt = DateTime::FromCivil(2024, 2, 1, 9, 30, 0, 0, -5 * 3600);
  r.RateChangeAttestationRef = "sha256:" + repeat("ab", 32);

  EXPECT_EQ(toJSON(r),
            "{\"rate_id\":\"PDR-7\",\"country\":\"DE\",\"city\":\"M\xc3\xbcnchen\","
            "\"currency\":\"EUR\",\"full_day\":\"28.00\",\"partial_day_min8h\":\"14.00\","
            "\"arrival_day\":\"14.50\",\"departure_day\":\"0.00\","
            "\"valid_from\":\"2024-03-01T00:00:00Z\",\"valid_to\":\"2024-12-31T10:00:00.5+02:00\","
            "\"source_regulation\":\"BRKG \\u003c6\\u003e \\u0026 \\ufffd\","
            "\"created_by\":\"alice\",\"created_at\":\"2024-02-01T09:30:00-05:00\","
            "\"rate_change_attestation_ref\":\"sha256:" +
                repeat("ab", 32) + "\"}");
}

TEST(WriteJSONTest, OptionalKeys) {
  // An absent city, end date and attestation must leave out their keys altogether, not write null.
  // The creation time is passed explicitly to get a plain UTC time without a fraction.
  Rate r = samples::StoredRate(
      "PDR-1", samples::ProposedRate("FR", std::nullopt, DateTime::FromCivil(2024, 1, 1)),
      DateTime::FromCivil(2024, 1, 2, 3, 4, 5));
  r.CreatedBy = "";  // an always-written key stays even when empty

  // A rate of the whole country, open-ended, without attestation.
  EXPECT_EQ(toJSON(r),
            "{\"rate_id\":\"PDR-1\",\"country\":\"FR\",\"currency\":\"EUR\","
            "\"full_day\":\"28.00\",\"partial_day_min8h\":\"14.00\",\"arrival_day\":\"14.00\","
            "\"departure_day\":\"14.00\",\"valid_from\":\"2024-01-01T00:00:00Z\","
            "\"source_regulation\":\"BRKG 6\",\"created_by\":\"\","
            "\"created_at\":\"2024-01-02T03:04:05Z\"}");

  // Present but empty optional texts are written.
  r.City = "";
  r.RateChangeAttestationRef = "";
  // Presence decides, not content: the two empty texts now have their keys, while valid_to, still
  // absent, has none.
  EXPECT_EQ(toJSON(r),
            "{\"rate_id\":\"PDR-1\",\"country\":\"FR\",\"city\":\"\",\"currency\":\"EUR\","
            "\"full_day\":\"28.00\",\"partial_day_min8h\":\"14.00\",\"arrival_day\":\"14.00\","
            "\"departure_day\":\"14.00\",\"valid_from\":\"2024-01-01T00:00:00Z\","
            "\"source_regulation\":\"BRKG 6\",\"created_by\":\"\","
            "\"created_at\":\"2024-01-02T03:04:05Z\",\"rate_change_attestation_ref\":\"\"}");
}

}  // namespace
}  // namespace tarvex::model
