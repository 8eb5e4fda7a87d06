/*
 * Fixes how create and retire bodies are read, by building a message, passing it through the
 * parser as a request and comparing what comes out. For create, the record is flattened to one
 * text that shows only the fields that differ from an empty record, so a table row states the
 * whole expected record and a stray field fails it. The failure tables check the prefix and that a
 * cause is wrapped, and leave the cause's wording open. The tests share no state and can run in
 * any order.
 */
#include "httpapi/decode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/datetime.h"
#include "platform/base/form.h"

namespace tarvex::httpapi {
namespace {

using platform::DateTime;
using platform::Error;
using platform::http::Message;
using platform::http::Request;

constexpr std::string_view kJSON = "application/json";
constexpr std::string_view kForm = "application/x-www-form-urlencoded";

// A POST to `target` ("path?query") with an optional Content-Type and a body.
Message post(std::string target, std::optional<std::string_view> contentType = std::nullopt,
             std::string body = "") {
  Message m;
  m.method = "POST";
  m.target = target;
  // "/a?b=1" gives the path "/a" and the raw query "b=1". Without a "?" the search returns npos,
  // the path is the whole target and rawQuery is left untouched.
  std::size_t q = target.find('?');
  m.path = target.substr(0, q);
  if (q != std::string::npos) m.rawQuery = target.substr(q + 1);
  // No content type adds no header at all, which is a different request from one with an empty
  // Content-Type; the first table sends both.
  if (contentType) m.header.Add("Content-Type", *contentType);
  m.body = std::move(body);
  return m;
}

std::expected<model::NewRateInput, Error> parseNew(const Message& m) {
  return parseNewRate(Request(m, platform::Context()));
}
std::expected<retireReq, Error> parseRet(const Message& m) {
  return parseRetire(Request(m, platform::Context()));
}

// The fields of a record that differ from an empty one, e.g. "country='DE' city=''".
std::string describe(const model::NewRateInput& in) {
  std::string s;
  // Puts a space before each entry but the first. The order of entries is the order of the calls
  // below, not that of the body, so an expected text must follow it.
  auto add = [&s](std::string_view key, std::string_view value) {
    if (!s.empty()) s += ' ';
    s.append(key).append("='").append(value).append("'");
  };
  if (!in.Country.empty()) add("country", in.Country);
  // City and ValidTo are tested for presence and not for content, so a city sent as empty text
  // shows as city='' while an absent one shows nothing.
  if (in.City) add("city", *in.City);
  if (!in.Currency.empty()) add("currency", in.Currency);
  if (!in.FullDay.empty()) add("full_day", in.FullDay);
  if (!in.PartialDayMin8h.empty()) add("partial_day_min8h", in.PartialDayMin8h);
  if (!in.ArrivalDay.empty()) add("arrival_day", in.ArrivalDay);
  if (!in.DepartureDay.empty()) add("departure_day", in.DepartureDay);
  // A zero valid_from is left out, so a form that sends 0001-01-01 looks the same here as one that
  // sends no date.
  if (!(in.ValidFrom == DateTime())) add("valid_from", in.ValidFrom.RFC3339());
  if (in.ValidTo) add("valid_to", in.ValidTo->RFC3339());
  if (!in.SourceRegulation.empty()) add("source_regulation", in.SourceRegulation);
  return s;
}

// What a parse gave: the record's description, or "error: " and the error's text.
std::string outcome(const std::expected<model::NewRateInput, Error>& got) {
  return got ? describe(*got) : "error: " + got.error().text();
}

// `err` is `prefix` wrapped around a cause of its own (so identity tests reach the cause).
testing::AssertionResult WrapsWithPrefix(const Error& err, std::string_view prefix) {
  if (err.ok()) return testing::AssertionFailure() << "no error";
  // The right text is not enough: the error must carry a cause, and the cause must have text of
  // its own. Otherwise an error holding just the prefix would pass the comparison below.
  Error cause = err.cause();
  if (cause.ok()) return testing::AssertionFailure() << '"' << err.text() << "\" wraps nothing";
  if (cause.text().empty()) return testing::AssertionFailure() << "the cause has no text";
  if (err.text() != std::string(prefix) + cause.text())
    return testing::AssertionFailure()
           << '"' << err.text() << "\" is not \"" << prefix << "\" + \"" << cause.text() << '"';
  return testing::AssertionSuccess();
}

// The Content-Type alone decides between the JSON body and the form; the form reads the body
// only when it is URL-encoded, and the query string always.
TEST(ParseNewRate, ContentTypeChoosesTheReading) {
  // Each row is sent with country=FR in the query string and DE in the body, so the wanted text
  // tells which source was read: DE means the body, FR means that the body was passed over and
  // only the query counted.
  struct Case {
    std::optional<std::string_view> contentType;
    std::string body;
    std::string want;
  } cases[] = {
      {"application/json", R"({"country":"DE"})", "country='DE'"},
      {"application/json; charset=utf-8", R"({"country":"DE"})", "country='DE'"},
      {"application/json-seq", R"({"country":"DE"})", "country='DE'"},
      {"application/jsonx", R"({"country":"DE"})", "country='DE'"},
      // Not the exact 16 bytes: form reading, and as media types these bodies are not forms.
      {"Application/JSON", R"({"country":"DE"})", "country='FR'"},
      {"application/jso", "country=DE", "country='FR'"},
      {std::nullopt, "country=DE", "country='FR'"},
      {"", "country=DE", "country='FR'"},
      {"text/plain", "country=DE", "country='FR'"},
      {"multipart/form-data; boundary=XX",
       "--XX\r\nContent-Disposition: form-data; name=\"country\"\r\n\r\nDE\r\n--XX--\r\n",
       "country='FR'"},
      // URL-encoded: the body ranks before the query string.
      {kForm, "country=DE", "country='DE'"},
      {"Application/X-WWW-Form-URLEncoded; charset=utf-8", "country=DE", "country='DE'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contentType.value_or("(no Content-Type)"));
    EXPECT_EQ(c.want,
              outcome(parseNew(post("/admin/per-diem-rates/?country=FR", c.contentType, c.body))));
  }
}

// A multipart body is not decoded, and here there is no query to fall back on. The parse still
// succeeds with nothing set; it is Validate that then refuses the record, for its empty country.
TEST(ParseNewRate, MultipartWithoutQueryGivesAnEmptyRecord) {
  auto got = parseNew(post("/admin/per-diem-rates/", "multipart/form-data; boundary=XX",
                           "--XX\r\nContent-Disposition: form-data; name=\"country\"\r\n\r\nDE"
                           "\r\n--XX--\r\n"));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ("", describe(*got));
  EXPECT_EQ(R"(country "" must be ISO 3166-1 alpha-2 (two uppercase letters))",
            got->Validate().text());
}

// Values take effect in the order they are sent, which the rows with repeated keys rely on:
// "city":"Berlin" followed by "city":null sets the city and then clears it, while a null after
// "country":"DE" changes nothing and DE stays.
TEST(ParseNewRate, JsonBodies) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"country":"DE","city":"Berlin","currency":"EUR","full_day":"28.00",)"
       R"("partial_day_min8h":"14.00","arrival_day":"14.01","departure_day":"14.02",)"
       R"("valid_from":"2024-01-01T00:00:00Z","valid_to":"2024-12-31T00:00:00Z",)"
       R"("source_regulation":"BRKG \u00a76"})",
       "country='DE' city='Berlin' currency='EUR' full_day='28.00' partial_day_min8h='14.00' "
       "arrival_day='14.01' departure_day='14.02' valid_from='2024-01-01T00:00:00Z' "
       "valid_to='2024-12-31T00:00:00Z' source_regulation='BRKG \u00a76'"},
      // Keys fold case when no key matches exactly; a repeated field takes its later value.
      {R"({"COUNTRY":"DE"})", "country='DE'"},
      {R"({"Country":"DE","Full_Day":"1.00","VALID_FROM":"2024-01-01T00:00:00Z"})",
       "country='DE' full_day='1.00' valid_from='2024-01-01T00:00:00Z'"},
      {R"({"country":"DE","COUNTRY":"FR"})", "country='FR'"},
      {R"({"country":"DE","country":"FR"})", "country='FR'"},
      // Keys of a stored rate select nothing, whatever their values.
      {R"({"rate_id":"PDR-9","created_by":"mallory","created_at":{"a":[1,{"b":null}]},)"
       R"("rate_change_attestation_ref":true,"country":"DE"})",
       "country='DE'"},
      // Null leaves texts and valid_from alone and makes city and valid_to absent.
      {R"({"country":null,"city":null,"valid_from":null,"valid_to":null})", ""},
      {R"({"country":"DE","country":null})", "country='DE'"},
      {R"({"valid_from":"2024-01-01T00:00:00Z","valid_from":null})",
       "valid_from='2024-01-01T00:00:00Z'"},
      {R"({"city":"Berlin","city":null})", ""},
      {R"({"valid_to":"2024-12-31T00:00:00Z","valid_to":null})", ""},
      {"null", ""},
      {"  null  ", ""},
      {"{}", ""},
      // An empty city is a present city (Validate refuses it).
      {R"({"city":""})", "city=''"},
      // Timestamps keep their offset and fraction.
      {R"({"valid_from":"2024-01-01T00:00:00+02:00"})", "valid_from='2024-01-01T00:00:00+02:00'"},
      {R"({"valid_to":"2024-03-01T10:00:00.5-05:30"})", "valid_to='2024-03-01T10:00:00.5-05:30'"},
      // Only the first value counts.
      {R"({"country":"DE"}{"country":"FR"})", "country='DE'"},
      {R"( {"country":"DE"} and then anything)", "country='DE'"},
      {R"({"country":"DE"}])", "country='DE'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The query carries country=XX in each row, and XX is in no wanted text, so the table also
    // shows that JSON reading ignores the query string. A row that wants an empty record would
    // fail if the query leaked in.
    EXPECT_EQ(c.want, outcome(parseNew(post("/admin/per-diem-rates/?country=XX", kJSON, c.body))));
  }
}

// Midnight on 1 January at +02:00 is 22:00 UTC on 31 December 2023, and two hours are 7200
// seconds. Both are checked because a reader that converted to UTC would still have the right
// instant but would lose the offset.
TEST(ParseNewRate, JsonOffsetIsKeptAndInstantIsExact) {
  auto got = parseNew(post("/", kJSON, R"({"valid_from":"2024-01-01T00:00:00+02:00"})"));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(got->ValidFrom.Equal(DateTime::FromCivil(2023, 12, 31, 22)));
  EXPECT_EQ(7200, got->ValidFrom.offset());
}

// The bodies cover blank input, broken syntax, values of the wrong JSON type, timestamps not in
// the full form, and top-level values that are not objects. An empty "valid_to" fails here,
// although an empty form field means no date. A bare null is not in the list, since it reads as an
// empty record.
TEST(ParseNewRate, JsonFailuresAreDecodeBodyErrors) {
  const std::string_view bodies[] = {
      "",
      " \n\t ",
      R"({"country":"DE")",
      R"({"country":)",
      R"({"country":"DE)",
      R"({"country":"DE",})",
      R"({country:"DE"})",
      R"({"full_day":28.00})",
      R"({"city":1})",
      R"({"country":true})",
      R"({"source_regulation":["x"]})",
      R"({"currency":{"code":"EUR"}})",
      R"({"valid_from":"2024-01-01"})",
      R"({"valid_from":"2024-01-01t00:00:00Z"})",
      R"({"valid_from":"2024-01-01T00:00:00z"})",
      R"({"valid_from":"2024-01-01T00:00:60Z"})",
      R"({"valid_from":"2023-02-29T00:00:00Z"})",
      R"({"valid_from":20240101})",
      R"({"valid_to":""})",
      R"({"valid_to":12})",
      "[]",
      R"("DE")",
      "42",
      "true",
  };
  for (std::string_view body : bodies) {
    SCOPED_TRACE(body);
    auto got = parseNew(post("/", kJSON, std::string(body)));
    // This has to be an ASSERT: error() may be read only when there is no value. It also leaves
    // the test at the first body that parses, so later rows are then not tried.
    ASSERT_FALSE(got.has_value()) << describe(*got);
    EXPECT_TRUE(WrapsWithPrefix(got.error(), "decode body: "));
  }
}

// The table above accepts any cause; this test fixes the cause's text for an empty body, so a
// change of wording in the JSON reader shows up here.
TEST(ParseNewRate, EmptyJsonBodyReportsEndOfInput) {
  auto got = parseNew(post("/", kJSON, ""));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ("decode body: EOF", got.error().text());
}

// In the first row "BRKG+%C2%A76" becomes "BRKG §6": the plus is a space, %C2%A7 is the section
// sign in UTF-8, and the last 6 is an ordinary digit that is not part of the escape.
TEST(ParseNewRate, FormFields) {
  struct Case {
    std::string body;
    std::string query;
    std::string want;
  } cases[] = {
      {"country=DE&city=Berlin&currency=EUR&full_day=28.00&partial_day_min8h=14.00"
       "&arrival_day=14.01&departure_day=14.02&valid_from=2024-01-01&valid_to=2024-12-31"
       "&source_regulation=BRKG+%C2%A76",
       "",
       "country='DE' city='Berlin' currency='EUR' full_day='28.00' partial_day_min8h='14.00' "
       "arrival_day='14.01' departure_day='14.02' valid_from='2024-01-01T00:00:00Z' "
       "valid_to='2024-12-31T00:00:00Z' source_regulation='BRKG \u00a76'"},
      // An empty or missing city or valid_to is absent; an empty valid_from stays zero.
      {"country=DE&city=&valid_to=&valid_from=", "", "country='DE'"},
      {"valid_from=2024-02-29", "", "valid_from='2024-02-29T00:00:00Z'"},
      {"valid_from=0001-01-01", "", ""},
      {"valid_from=9999-12-31&valid_to=0000-01-01", "",
       "valid_from='9999-12-31T00:00:00Z' valid_to='0000-01-01T00:00:00Z'"},
      // Names are exact; values are not trimmed or changed in case.
      {"Country=DE&COUNTRY=DE", "", ""},
      {"country=+de%20", "", "country=' de '"},
      // First occurrence wins, the body before the query string.
      {"country=DE", "country=FR&currency=EUR", "country='DE' currency='EUR'"},
      {"", "country=DE&country=FR", "country='DE'"},
      {"country=DE&country=FR", "", "country='DE'"},
      // Empty pairs are skipped; a pair without "=" has an empty value.
      {"&&country&country=DE&", "", ""},
      {"&&currency&country=DE&", "", "country='DE'"},
  };
  // In "&&country&country=DE&" the bare "country" is the first occurrence and has an empty value,
  // so the later DE is not used and the record stays empty. With "currency" as the bare name, DE
  // is the first country and is kept.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + " ? " + c.query);
    std::string target = "/admin/per-diem-rates/";
    if (!c.query.empty()) target += "?" + c.query;
    EXPECT_EQ(c.want, outcome(parseNew(post(target, kForm, c.body))));
  }
}

// A plus decodes to a space, so two of the rows test a date with a space after or before it, which
// is refused and not trimmed. Other rows name days that do not exist: 2023 is no leap year, and
// April has 30 days.
TEST(ParseNewRate, FormDatesAreDateOnly) {
  struct Case {
    std::string body;
    std::string_view prefix;
  } cases[] = {
      {"valid_from=2023-02-29", "valid_from: "},
      {"valid_from=2024-2-29", "valid_from: "},
      {"valid_from=2024-02-29+", "valid_from: "},
      {"valid_from=+2024-02-29", "valid_from: "},
      {"valid_from=29.02.2024", "valid_from: "},
      {"valid_from=2024-13-01", "valid_from: "},
      {"valid_from=2024-02-29T00:00:00Z", "valid_from: "},
      {"valid_to=2024-04-31", "valid_to: "},
      {"valid_from=2024-01-01&valid_to=2024-12-31T00:00:00Z", "valid_to: "},
      // valid_from is read first.
      {"valid_to=31.12.2024&valid_from=01.01.2024", "valid_from: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = parseNew(post("/", kForm, c.body));
    ASSERT_FALSE(got.has_value()) << describe(*got);
    EXPECT_TRUE(WrapsWithPrefix(got.error(), c.prefix));
  }
}

// The query is decoded whatever the body's type is, so a bad escape there fails even with
// text/plain. A well-formed foreign type merely leaves the body unread, but a malformed
// Content-Type fails the whole parse, although the query holds a good country.
TEST(ParseNewRate, FormFailuresAreParseFormErrors) {
  struct Case {
    std::string target;
    std::string_view contentType;
    std::string body;
  } cases[] = {
      {"/?country=%zz", kForm, ""},
      {"/?country=%zz", "text/plain", ""},
      {"/?country=DE;currency=EUR", kForm, ""},
      {"/", kForm, "country=D%E"},
      {"/", kForm, "country=DE&currency=EUR;x"},
      // A Content-Type that is no media type at all.
      {"/?country=DE", "/x-www-form-urlencoded", "country=DE"},
      {"/?country=DE", "text/", "country=DE"},
      {"/?country=DE", "text/plain; charset", "country=DE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + std::string(c.contentType) + " " + c.body);
    auto got = parseNew(post(c.target, c.contentType, c.body));
    ASSERT_FALSE(got.has_value()) << describe(*got);
    EXPECT_TRUE(WrapsWithPrefix(got.error(), "parse form: "));
  }
}

TEST(ParseNewRate, FormBodyIsLimitedToTenMebibytes) {
  const std::string head = "country=DE&pad=";
  // The head is 15 bytes long, so padding with kMaxFormBody - 15 letters makes a body of exactly
  // the limit. That size is still accepted.
  std::string body = head + std::string(platform::kMaxFormBody - head.size(), 'a');
  EXPECT_EQ("country='DE'", outcome(parseNew(post("/", kForm, body))));

  // One more byte crosses the limit, and the whole form is refused even though the country stands
  // at its very start.
  body.push_back('a');
  auto over = parseNew(post("/", kForm, body));
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(WrapsWithPrefix(over.error(), "parse form: "));

  // The server keeps what fits and says the client sent more.
  Message cut = post("/", kForm, "country=DE");
  // The body is short and well formed, so the flag alone must cause the refusal.
  cut.bodyTruncated = true;
  auto truncated = parseNew(cut);
  ASSERT_FALSE(truncated.has_value());
  EXPECT_TRUE(WrapsWithPrefix(truncated.error(), "parse form: "));
}

// The text comes through unchanged, whether it is a day, a timestamp or no date at all. An empty
// result stands for a missing field, a null or an empty value alike. With JSON the query is not
// consulted, so "{}" gives empty text despite the date in the target.
TEST(ParseRetire, ValidToIsReadAsText) {
  struct Case {
    std::optional<std::string_view> contentType;
    std::string target;
    std::string body;
    std::string want;
  } cases[] = {
      {kJSON, "/", R"({"valid_to":"2024-12-31"})", "2024-12-31"},
      {kJSON, "/", R"({"VALID_TO":"2024-12-31"})", "2024-12-31"},
      {kJSON, "/", R"({"valid_to":"2030-12-31T00:00:00Z"})", "2030-12-31T00:00:00Z"},
      {kJSON, "/", R"({"valid_to":"not a date"})", "not a date"},
      {kJSON, "/", R"({"valid_to":"2024-12-31","valid_to":null})", "2024-12-31"},
      {kJSON, "/?valid_to=2024-12-31", "{}", ""},
      {kJSON, "/", R"({"valid_to":null,"rate_id":"PDR-1"})", ""},
      {kJSON, "/", "null", ""},
      {kForm, "/?valid_to=2030-01-01", "valid_to=2024-12-31", "2024-12-31"},
      {kForm, "/", "valid_to=", ""},
      {kForm, "/", "", ""},
      {std::nullopt, "/?valid_to=2024-12-31", "", "2024-12-31"},
      {std::nullopt, "/?valid_to=2024-12-31T00:00:00Z", "", "2024-12-31T00:00:00Z"},
      {"text/plain", "/", "valid_to=2024-12-31", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    auto got = parseRet(post(c.target, c.contentType, c.body));
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(c.want, got->ValidTo);
  }
}

// Any JSON string is accepted as valid_to, so the rows fail on other grounds: no body, a number or
// an array in place of text, an object left open, or a top level that is not an object.
TEST(ParseRetire, JsonFailuresAreDecodeBodyErrors) {
  const std::string_view bodies[] = {
      "",   R"({"valid_to":5})", R"({"valid_to":"2024-12-31")", R"({"valid_to":["2024-12-31"]})",
      "[]", R"("2024-12-31")"};
  for (std::string_view body : bodies) {
    SCOPED_TRACE(body);
    auto got = parseRet(post("/", kJSON, std::string(body)));
    ASSERT_FALSE(got.has_value()) << got->ValidTo;
    EXPECT_TRUE(WrapsWithPrefix(got.error(), "decode body: "));
  }
}

// Retire hands on the form decoder's error as it is; create puts "parse form: " before it.
TEST(ParseRetire, FormFailureIsUnprefixed) {
  // These requests have neither a body nor a Content-Type, so the failure can come only from
  // decoding the query: a bad escape in one, a semicolon in the other.
  const std::string targets[] = {"/?valid_to=%zz", "/?valid_to=2024-12-31;x=1"};
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    auto retire = parseRet(post(target));
    auto create = parseNew(post(target));
    ASSERT_FALSE(retire.has_value());
    ASSERT_FALSE(create.has_value());
    // An empty text would let the last comparison pass with nothing but the prefix on both sides,
    // so it is ruled out first.
    EXPECT_FALSE(retire.error().text().empty());
    EXPECT_FALSE(retire.error().text().starts_with("parse form: ")) << retire.error().text();
    // Both parsers get the same message and so meet the same decoder error; the prefix must be the
    // one difference between their texts.
    EXPECT_EQ("parse form: " + retire.error().text(), create.error().text());
  }
}

}  // namespace
}  // namespace tarvex::httpapi
