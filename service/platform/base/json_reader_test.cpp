/*
 * Checks `ReadJsonRecord` from the outside: a body goes in, and the tests look at the error text
 * and at what the bound fields hold afterwards. Most tests share a fixture whose `Read` binds a
 * six-field table to the record `r`, so one call both fills `r` and yields the text to compare.
 * Tests that loop over bodies and inspect fields assign a fresh `Record` before each read, since
 * `r` lives as long as the test. Error texts are compared word for word, offsets included, so a
 * reworded message in the reader, or other wording from the parser library, shows up here.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/json.h"

namespace tarvex::platform {
namespace {

// A record with one field of each kind, plus "kind" for the folding of K.
struct Record {
  std::string country;
  std::string kind;
  std::string source;
  std::optional<std::string> city;
  DateTime validFrom;
  std::optional<DateTime> validTo;
};

// GoogleTest builds a new fixture for each test, so `r` starts out default-constructed and nothing
// carries over between tests. Within one test, successive `Read` calls write into the same `r`.
class JsonReaderTest : public ::testing::Test {
 protected:
  // The error text of reading `body` into `r`, empty on success.
  std::string Read(std::string_view body) {
    // The table points straight into `r`, and the type of each pointer picks the kind of field: a
    // plain target ignores null, an optional one is reset by it. Assigning `r = Record{}` keeps
    // these addresses, as it replaces the contents in place.
    const JsonField fields[] = {
        {"country", &r.country},          {"kind", &r.kind},
        {"source_regulation", &r.source}, {"city", &r.city},
        {"valid_from", &r.validFrom},     {"valid_to", &r.validTo},
    };
    return ReadJsonRecord(body, fields).text();
  }

  Record r;
};

TEST_F(JsonReaderTest, ReadsEveryKindOfField) {
  EXPECT_EQ("", Read(R"({"country":"DE","kind":"k","source_regulation":"BRKG",)"
                     R"("city":"Berlin","valid_from":"2024-01-01T00:00:00+02:00",)"
                     R"("valid_to":"2024-12-31T23:59:59.5Z"})"));
  EXPECT_EQ("DE", r.country);
  EXPECT_EQ("k", r.kind);
  EXPECT_EQ("BRKG", r.source);
  EXPECT_EQ(std::optional<std::string>("Berlin"), r.city);
  EXPECT_EQ(DateTime::FromCivil(2024, 1, 1, 0, 0, 0, 0, 7200), r.validFrom);
  EXPECT_EQ(7200, r.validFrom.offset());  // the offset written is kept
  ASSERT_TRUE(r.validTo.has_value());
  // The fraction .5 arrives as 500,000,000 nanoseconds.
  EXPECT_EQ(DateTime::FromCivil(2024, 12, 31, 23, 59, 59, 500'000'000), *r.validTo);
}

TEST_F(JsonReaderTest, EmptyStringsAreValues) {
  EXPECT_EQ("", Read(R"({"country":"","city":""})"));
  EXPECT_EQ(std::optional<std::string>(""), r.city);  // present and empty
}

TEST_F(JsonReaderTest, KeysMatchExactlyOrWithoutRegardToCase) {
  // A case names the expected text of the three plain string fields, so a key that lands in the
  // wrong field fails as well as one that lands nowhere.
  const struct {
    std::string_view body;
    std::string_view country;
    std::string_view kind;
    std::string_view source;
  } cases[] = {
      {R"({"COUNTRY":"DE"})", "DE", "", ""},
      {R"({"Country":"DE"})", "DE", "", ""},
      {R"({"cOuNtRy":"DE"})", "DE", "", ""},
      {R"({"\u212Aind":"kelvin"})", "", "kelvin", ""},  // KELVIN SIGN folds to k
      {"{\"\xE2\x84\xAAIND\":\"kelvin\"}", "", "kelvin", ""},
      {R"({"\u017Fource_regulation":"long s"})", "", "", "long s"},  // LONG S folds to s
      {R"({"k\u0130nd":"x","k\u0131nd":"y"})", "", "", ""},  // dotted I and dotless i do not
      {R"({"countr":"DE","countryy":"DE","country ":"DE"})", "", "", ""},
      {R"({"c\u006Funtry":"DE"})", "DE", "", ""},  // escapes in keys are decoded first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Without the reset, "DE" left by one case would satisfy the next case even if its key had
    // matched nothing.
    r = Record{};
    EXPECT_EQ("", Read(c.body));
    EXPECT_EQ(c.country, r.country);
    EXPECT_EQ(c.kind, r.kind);
    EXPECT_EQ(c.source, r.source);
  }
}

TEST(JsonReader, ExactMatchWinsOverFoldedMatch) {
  std::string lower, upper;
  const JsonField fields[] = {{"name", &lower}, {"Name", &upper}};
  // "Name" equals the second entry exactly, so the first entry, which only folds equal, is passed
  // over. "NAME" equals neither, and the case-insensitive pass then takes entries in table order,
  // which gives `lower`. Swapping the two entries would send "folded" to `upper` and overwrite
  // "exact".
  EXPECT_EQ("", ReadJsonRecord(R"({"Name":"exact","NAME":"folded"})", fields).text());
  EXPECT_EQ("exact", upper);
  EXPECT_EQ("folded", lower);  // no exact match: the first field that folds equal
}

TEST_F(JsonReaderTest, LaterDuplicatesWin) {
  // Duplicates are judged by the field selected, not by spelling: "COUNTRY" folds to the same
  // field as "country" and replaces "DE". The second "city" is null, which resets the "A" stored a
  // moment earlier.
  EXPECT_EQ("", Read(R"({"country":"DE","COUNTRY":"FR","city":"A","city":null})"));
  EXPECT_EQ("FR", r.country);
  EXPECT_EQ(std::nullopt, r.city);
}

TEST_F(JsonReaderTest, NullLeavesPlainFieldsAndClearsOptionalOnes) {
  // All four fields are filled beforehand so that leaving a field alone and clearing it give
  // different results.
  r.country = "kept";
  r.validFrom = DateTime::FromCivil(2020, 5, 1);
  r.city = "gone";
  r.validTo = DateTime::FromCivil(2021, 1, 1);
  EXPECT_EQ("", Read(R"({"country":null,"valid_from":null,"city":null,"valid_to":null})"));
  EXPECT_EQ("kept", r.country);
  EXPECT_EQ(DateTime::FromCivil(2020, 5, 1), r.validFrom);
  EXPECT_EQ(std::nullopt, r.city);
  EXPECT_EQ(std::nullopt, r.validTo);
}

TEST_F(JsonReaderTest, TopLevelNullStoresNothing) {
  r.city = "kept";
  // At depth 0 no field is selected, so the null has nothing to reset, not even an optional field.
  EXPECT_EQ("", Read(" null "));
  EXPECT_EQ(std::optional<std::string>("kept"), r.city);
}

TEST_F(JsonReaderTest, UnknownMembersAreSkippedWithTheirValues) {
  // The handler matches keys only at depth 1. Inside "x" the depth is 2 or more, so "country" and
  // "city" there select nothing, and the numbers, arrays and booleans raise no misfit. The depth
  // must be back at 1 after the nested closings, or the final "country" would be missed.
  EXPECT_EQ("", Read(R"({"rate_id":"PDR-1","x":{"country":"FR","a":[1,{"city":"X"},[true]]},)"
                     R"("n":-1.5e3,"b":false,"z":null,"country":"DE"})"));
  EXPECT_EQ("DE", r.country);  // the nested "country" is not the record's
  EXPECT_EQ(std::nullopt, r.city);
}

TEST_F(JsonReaderTest, OnlyTheFirstValueIsRead) {
  // Parsing stops at the end of the first value, so the remainder may be another object, a stray
  // bracket or an unterminated string without causing an error.
  for (std::string_view body :
       {R"({"country":"DE"} {"country":"FR"})", R"({"country":"DE"}garbage)",
        R"({"country":"DE"}])", "\n{\"country\":\"DE\"}\n\"unterminated"}) {
    SCOPED_TRACE(body);
    r = Record{};
    EXPECT_EQ("", Read(body));
    EXPECT_EQ("DE", r.country);
  }
}

TEST_F(JsonReaderTest, Failures) {
  // Offsets count bytes from 0 and point at the byte the parser refused. In {"country":1,"x":} the
  // colon after "x" is byte 16 and the closing brace, where a value should be, is byte 17. Misfit
  // messages quote the key from the field table, which is why the body key "COUNTRY" is reported
  // as "country".
  const struct {
    std::string_view body;
    std::string_view error;
  } cases[] = {
      {"", "EOF"},
      {" \t\r\n ", "EOF"},
      {"{", "unexpected EOF"},
      {R"({"country")", "unexpected EOF"},
      {R"({"country":)", "unexpected EOF"},
      {R"({"country":"D)", "unexpected EOF"},
      {R"({"country":"DE")", "unexpected EOF"},
      {R"({"country":"DE",)", "unexpected EOF"},
      {R"({"x":[1,)", "unexpected EOF"},
      {"nul", "unexpected EOF"},
      {"[]", "json: cannot unmarshal array into record"},
      {R"("text")", "json: cannot unmarshal string into record"},
      {"12", "json: cannot unmarshal number into record"},
      {"true", "json: cannot unmarshal bool into record"},
      {R"({"country":5})", R"(json: cannot unmarshal number into field "country" of type string)"},
      {R"({"COUNTRY":true})", R"(json: cannot unmarshal bool into field "country" of type string)"},
      {R"({"city":[]})", R"(json: cannot unmarshal array into field "city" of type string)"},
      {R"({"city":{"a":1}})", R"(json: cannot unmarshal object into field "city" of type string)"},
      {R"({"valid_from":20240101})",
       R"(json: cannot unmarshal number into field "valid_from" of type date-time)"},
      {R"({"valid_to":{}})",
       R"(json: cannot unmarshal object into field "valid_to" of type date-time)"},
      // The first misfit is reported.
      {R"({"country":1,"city":true})",
       R"(json: cannot unmarshal number into field "country" of type string)"},
      // Malformed or cut-short JSON outranks a misfit before it.
      {R"({"country":1,"x":})", "json: syntax error at offset 17"},
      {R"({"country":1,"x":)", "unexpected EOF"},
      {R"({"country":"DE",x})", "json: syntax error at offset 16"},
      {R"({"country":'DE'})", "json: syntax error at offset 11"},
      {R"({"country":"DE",})", "json: syntax error at offset 16"},
      {"{\"country\":\"a\nb\"}", "json: syntax error at offset 13"},
      {R"({"country":"\x"})", "json: syntax error at offset 13"},
      {"// comment\n{}", "json: syntax error at offset 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    r = Record{};
    EXPECT_EQ(c.error, Read(c.body));
  }
}

TEST_F(JsonReaderTest, TimestampsMustBeRFC3339) {
  for (std::string_view text :
       {"2024-01-01", "2024-01-01t00:00:00Z", "2024-01-01T00:00:00z", "2023-02-29T00:00:00Z", ""}) {
    SCOPED_TRACE(text);
    const std::string body = R"({"valid_from":")" + std::string(text) + R"("})";
    // Parsing the same text directly supplies the expected tail of the message, so this test pins
    // the prefix with the field name but not the wording of the date parser. The assertion has to
    // come first, because `error()` may be read only when parsing failed.
    auto direct = ParseRFC3339(text);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(R"(json: field "valid_from": )" + direct.error().text(), Read(body));
  }
  EXPECT_EQ("", Read(R"({"valid_to":"2024-12-31T00:00:00-05:30"})"));
  ASSERT_TRUE(r.validTo.has_value());
  // The sign covers hours and minutes alike: -05:30 is -(18,000 + 1,800) = -19,800 seconds.
  EXPECT_EQ(-(5 * 3600 + 30 * 60), r.validTo->offset());
}

TEST_F(JsonReaderTest, AfterAMisfitNothingMoreIsStored) {
  // "country" precedes the misfit and stays stored; "city" follows it and is dropped, because the
  // handler stores only while no misfit is noted. Callers therefore see a partly filled record on
  // failure.
  EXPECT_NE("", Read(R"({"country":"DE","kind":5,"city":"Berlin"})"));
  EXPECT_EQ("DE", r.country);
  EXPECT_EQ(std::nullopt, r.city);
}

TEST_F(JsonReaderTest, InvalidUTF8ReadsAsReplacementCharacters) {
  const struct {
    std::string_view body;
    std::string_view country;
  } cases[] = {
      {"{\"country\":\"D\xFF"
       "E\"}",
       "D\uFFFDE"},
      {"{\"country\":\"\xE2\x82\"}", "\uFFFD\uFFFD"},            // cut-short sequence: per byte
      {"{\"country\":\"\xC0\xAF\"}", "\uFFFD\uFFFD"},            // overlong
      {"{\"country\":\"\xED\xA0\x80\"}", "\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"{\"country\":\"\xF4\x90\x80\x80\"}", "\uFFFD\uFFFD\uFFFD\uFFFD"},      // above U+10FFFF
      {"{\"country\":\"\xE2\x82\xAC\xF0\x9F\x98\x80\"}", "\u20AC\U0001F600"},  // valid stays
      {"{\"country\":\"\xE2\\u0041\"}",
       "\uFFFD"
       "A"},                                  // a stray lead byte before an escape
      {R"({"country":"\ud800"})", "\uFFFD"},  // unpaired surrogate escapes
      {R"({"country":"\udc00x"})",
       "\uFFFD"
       "x"},
      {R"({"country":"\ud800\u0041"})",
       "\uFFFD"
       "A"},
      {R"({"country":"\uD800\uD83D\uDE00"})", "\uFFFD\U0001F600"},
      {R"({"country":"\ud83d\ude00"})", "\U0001F600"},
      {R"({"country":"\\ud800"})", "\\ud800"},  // an escaped backslash, not an escape
      {R"({"x":"\"\\","country":"\udfff"})", "\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    r = Record{};
    EXPECT_EQ("", Read(c.body));
    EXPECT_EQ(c.country, r.country);
  }
}

TEST_F(JsonReaderTest, NestingUpTo10000LevelsIsSkipped) {
  // The record object is one level; 9,999 arrays inside it make 10,000.
  const std::string deep =
      R"({"x":)" + std::string(9'999, '[') + std::string(9'999, ']') + R"(,"country":"DE"})";
  EXPECT_EQ("", Read(deep));
  EXPECT_EQ("DE", r.country);

  const std::string tooDeep =
      R"({"x":)" + std::string(10'000, '[') + std::string(10'000, ']') + R"(,"country":"DE"})";
  // The prefix {"x": takes bytes 0 to 4, so the 10,000th bracket is byte 5 + 9,999 = 10,004. With
  // the record object around it, that bracket would open level 10,001.
  EXPECT_EQ("json: exceeded max depth at offset 10004", Read(tooDeep));
}

TEST_F(JsonReaderTest, TheValueMustEndWithinTheSizeLimit) {
  const std::string value = R"({"country":"DE"})";

  // The body as a whole exceeds the limit by 16 bytes, yet it is accepted: what counts is where
  // the value ends, not how long the body is.
  std::string padded = value + std::string(kMaxJsonBody, ' ');  // the value ends early
  EXPECT_EQ("", Read(padded));
  EXPECT_EQ("DE", r.country);

  std::string exact = R"({"country":")";  // ends on the last byte allowed
  // The opening part is 12 bytes and the closing quote and brace are 2, so the text gets
  // `kMaxJsonBody` - 14 letters.
  exact += std::string(kMaxJsonBody - exact.size() - 2, 'a') + R"("})";
  ASSERT_EQ(kMaxJsonBody, exact.size());
  // The extra bytes make the body longer than the limit, so the parser is told that more input may
  // follow. The value is complete at the cut all the same, and that decides.
  EXPECT_EQ("", Read(exact + "trailing"));
  EXPECT_EQ(kMaxJsonBody - 14, r.country.size());

  // Here the cut falls inside the string, 14 bytes before the end of the body. That must read as
  // too large, not as "unexpected EOF", which is kept for bodies that really end early.
  std::string over = R"({"country":")" + std::string(kMaxJsonBody, 'a') + R"("})";
  EXPECT_EQ("http: request body too large", Read(over));
  // One blank too many changes the answer from "EOF" to too large, since a value could still begin
  // beyond the bytes looked at.
  EXPECT_EQ("http: request body too large", Read(std::string(kMaxJsonBody + 1, ' ')));

  // Malformed JSON within the limit is reported as such.
  std::string early = R"({"country":x)" + std::string(kMaxJsonBody, ' ');
  EXPECT_EQ("json: syntax error at offset 11", Read(early));
}

}  // namespace
}  // namespace tarvex::platform
