/*
 * Checks the decoding of URL-encoded queries, percent escapes, Content-Type values and whole
 * request forms, mostly by tables of inputs with exact results or error texts. A small helper
 * turns either outcome of a form parse into a list of pairs, so one comparison can serve for both.
 * The request form tests build on the rest: they check when the body is read, which error wins and
 * how body and query pairs are ordered.
 */
#include "platform/base/form.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvex::platform {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The pairs of a result, or the error text as the only name with a "!" value.
Pairs Result(const std::expected<Form, Error>& form) {
  // An unexpected failure thus shows its message in the mismatch, instead of the test reading a
  // value that is not there.
  if (!form) return {{form.error().text(), "!"}};
  return form->all();
}

// Empty pairs vanish but empty names and values do not: "&&a=1&&" yields one pair, and "=v" yields
// a pair with an empty name. Splitting comes before decoding, so "p=%2B%26%3D" is one pair with
// the value "+&=".
TEST(ParseQuery, DecodesPairsInOrder) {
  const struct {
    std::string_view query;
    Pairs pairs;
  } cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a", {{"a", ""}}},
      {"a=", {{"a", ""}}},
      {"=v", {{"", "v"}}},
      {"&&a=1&&", {{"a", "1"}}},
      {"a=1=2", {{"a", "1=2"}}},
      {"a+b=c+d", {{"a b", "c d"}}},
      {"%41%62=%e2%82%AC&p=%2B%26%3D", {{"Ab", "\u20AC"}, {"p", "+&="}}},
      {"k=%00", {{"k", std::string(1, '\0')}}},
      {"country=DE&country=FR", {{"country", "DE"}, {"country", "FR"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(c.pairs, Result(ParseQuery(c.query)));
  }
}

TEST(ParseQuery, LookupsGiveTheFirstValue) {
  auto form = ParseQuery("country=DE&x=1&country=FR");
  ASSERT_TRUE(form.has_value());
  EXPECT_EQ("DE", form->Get("country"));
  EXPECT_EQ("", form->Get("city"));
  // Get answers empty both for a missing name and for an empty value; the null pointer from Find
  // tells the two apart.
  EXPECT_EQ(nullptr, form->Find("city"));
}

// An escape error quotes at most three bytes from the failing percent sign: "%%41" gives "%%4",
// and "1%" gives just "%". Pairs are read from left to right, so the earliest bad one decides the
// error.
TEST(ParseQuery, FailsOnTheFirstBadPair) {
  const struct {
    std::string_view query;
    std::string_view error;
  } cases[] = {
      {"a=%zz", R"(invalid URL escape "%zz")"},
      {"a=%4g&b=1", R"(invalid URL escape "%4g")"},
      {"a=%", R"(invalid URL escape "%")"},
      {"a=%4", R"(invalid URL escape "%4")"},
      {"a=1%", R"(invalid URL escape "%")"},
      {"%zz=1", R"(invalid URL escape "%zz")"},
      {"a=%%41", R"(invalid URL escape "%%4")"},
      {"a=%\xff\n", R"(invalid URL escape "%\xff\n")"},
      {"a=1;b=2", "invalid semicolon separator in query"},
      {"a=1&;", "invalid semicolon separator in query"},
      {"a=%zz&b;c", R"(invalid URL escape "%zz")"},
      {"b;c&a=%zz", "invalid semicolon separator in query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto form = ParseQuery(c.query);
    ASSERT_FALSE(form.has_value());
    EXPECT_EQ(c.error, form.error().text());
  }
}

// Four of the six pairs are dropped, three for a malformed escape in name or value and one for its
// semicolon. Reading goes on after each, so active_only is still found.
TEST(ParseQueryLenient, SkipsPairsThatCannotBeDecoded) {
  const Form form = ParseQueryLenient("a=%zz&country=DE&b;c=1&%zz=2&active_only=true&x=%4");
  EXPECT_EQ((Pairs{{"country", "DE"}, {"active_only", "true"}}), form.all());
}

TEST(PercentDecode, PlusIsASpaceOnlyWhenAsked) {
  EXPECT_EQ("a b c", PercentDecode("a+b%20c", true));
  EXPECT_EQ("a+b c", PercentDecode("a+b%20c", false));
  // Hex digits count in either case, as "%2D" and "%2f" show.
  EXPECT_EQ("PDR-1/x", PercentDecode("PDR%2D1%2fx", false));
  // A cut-off escape gives no text at all, not the part decoded before it.
  EXPECT_EQ(std::nullopt, PercentDecode("PDR%2", false));
  EXPECT_EQ(std::nullopt, PercentDecode("%G0", true));
}

// Type and parameter names are lowered while values keep their case. A quoted value is read as a
// whole, so the semicolon in the boundary does not end it, and a parameter repeated with an equal
// value is stored once.
TEST(ParseMediaType, ReadsTypeAndParameters) {
  const struct {
    std::string_view value;
    std::string_view type;
    Pairs params;
  } cases[] = {
      {"application/x-www-form-urlencoded", "application/x-www-form-urlencoded", {}},
      {"Application/X-WWW-Form-URLEncoded; Charset=UTF-8",
       "application/x-www-form-urlencoded",
       {{"charset", "UTF-8"}}},
      {"  text/plain  ;a=1 ;  b = 2 ;", "text/plain", {{"a", "1"}, {"b", "2"}}},
      {R"(multipart/form-data; boundary="a b\"c;d")",
       "multipart/form-data",
       {{"boundary", "a b\"c;d"}}},
      {R"(text/plain; a="")", "text/plain", {{"a", ""}}},
      {"text/plain; a=1; A=1", "text/plain", {{"a", "1"}}},
      {"text", "text", {}},
      {"application/json-seq", "application/json-seq", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto media = ParseMediaType(c.value);
    ASSERT_TRUE(media.has_value()) << media.error().text();
    EXPECT_EQ(c.type, media->type);
    EXPECT_EQ(c.params, media->params);
  }
}

// The type is read before the parameters, so "; charset=utf-8" fails for lack of a type. One
// trailing semicolon is allowed, but "a=b;;" leaves a second one where a name is due.
TEST(ParseMediaType, RefusesMalformedValues) {
  const struct {
    std::string_view value;
    std::string_view error;
  } cases[] = {
      {"", "mime: no media type"},
      {"   ", "mime: no media type"},
      {"/plain", "mime: no media type"},
      {"; charset=utf-8", "mime: no media type"},
      {"text plain", "mime: expected slash after first token"},
      {"text:plain", "mime: expected slash after first token"},
      {"text/", "mime: expected token after slash"},
      {"text/ plain", "mime: expected token after slash"},
      {"text/plain/x", "mime: unexpected content after media subtype"},
      {"text/pl ain", "mime: unexpected content after media subtype"},
      {"text/plain; a", "mime: invalid media parameter"},
      {"text/plain; a=", "mime: invalid media parameter"},
      {"text/plain; =b", "mime: invalid media parameter"},
      {"text/plain; a=b c", "mime: invalid media parameter"},
      {"text/plain; a=\"b", "mime: invalid media parameter"},
      {"text/plain; a=b;;", "mime: invalid media parameter"},
      {"text/plain; a=1; a=2", "mime: duplicate parameter name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto media = ParseMediaType(c.value);
    ASSERT_FALSE(media.has_value());
    EXPECT_EQ(c.error, media.error().text());
  }
}

constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

// The order matters for lookups: country is in both sources, and the body's DE hides the query's
// FR.
TEST(ParseRequestForm, BodyPairsComeBeforeQueryPairs) {
  auto form = ParseRequestForm(kFormType, "country=DE&city=Bonn", false, "country=FR&x=1");
  ASSERT_TRUE(form.has_value());
  EXPECT_EQ("DE", form->Get("country"));
  EXPECT_EQ((Pairs{{"country", "DE"}, {"city", "Bonn"}, {"country", "FR"}, {"x", "1"}}),
            form->all());
}

// The query's q=1 is expected in every row; country=DE joins it only where the type, lowered and
// without its parameters, names a URL-encoded form.
TEST(ParseRequestForm, ReadsTheBodyOnlyAsAURLEncodedForm) {
  const struct {
    std::optional<std::string_view> contentType;
    Pairs pairs;
  } cases[] = {
      {"application/x-www-form-urlencoded", {{"country", "DE"}, {"q", "1"}}},
      {"Application/X-WWW-Form-Urlencoded ; charset=utf-8", {{"country", "DE"}, {"q", "1"}}},
      {std::nullopt, {{"q", "1"}}},
      {"", {{"q", "1"}}},  // empty says no more than missing
      {"multipart/form-data; boundary=x", {{"q", "1"}}},
      {"application/json", {{"q", "1"}}},
      {"Application/JSON", {{"q", "1"}}},
      {"text/plain", {{"q", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType.value_or("(none)"));
    EXPECT_EQ(c.pairs, Result(ParseRequestForm(c.contentType, "country=DE", false, "q=1")));
  }
  // A body that is not read cannot fail the form.
  EXPECT_EQ((Pairs{{"q", "1"}}), Result(ParseRequestForm("text/plain", "a=%zz;", false, "q=1")));
}

// Content-Type, body and query are checked in that order and the first failure is returned. The
// type is checked even when the body is empty, and the query even when the body is not read.
TEST(ParseRequestForm, Failures) {
  const struct {
    std::string_view contentType;
    std::string_view body;
    std::string_view query;
    std::string_view error;
  } cases[] = {
      {"text/", "a=1", "b=2", "mime: expected token after slash"},
      {"text/", "", "b=%zz", "mime: expected token after slash"},
      {"application/x-www-form-urlencoded; x", "a=1", "", "mime: invalid media parameter"},
      {kFormType, "a=%zz", "b;c", R"(invalid URL escape "%zz")"},  // the body's error first
      {kFormType, "a=1", "b;c", "invalid semicolon separator in query"},
      {"text/plain", "", "a=%1", R"(invalid URL escape "%1")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.contentType) + " | " + std::string(c.body) + " | " +
                 std::string(c.query));
    auto form = ParseRequestForm(c.contentType, c.body, false, c.query);
    ASSERT_FALSE(form.has_value());
    EXPECT_EQ(c.error, form.error().text());
  }
}

TEST(ParseRequestForm, BodyLimit) {
  // The name and "=" take two bytes, so the body is exactly kMaxFormBody long; only a larger one
  // is refused.
  std::string body = "a=" + std::string(kMaxFormBody - 2, 'x');
  auto atLimit = ParseRequestForm(kFormType, body, false, "");
  ASSERT_TRUE(atLimit.has_value()) << atLimit.error().text();
  EXPECT_EQ(kMaxFormBody - 2, atLimit->Get("a").size());

  body.push_back('x');
  auto over = ParseRequestForm(kFormType, body, false, "");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ("http: POST too large", over.error().text());

  // The server cut the body short: the client sent more than the limit.
  auto cut = ParseRequestForm(kFormType, "a=1", true, "");
  // Three bytes are far below the limit, so the refusal comes from the truncation flag alone.
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ("http: POST too large", cut.error().text());

  // A body that is not a form is not measured.
  EXPECT_TRUE(ParseRequestForm("text/plain", "x", true, "").has_value());
}

}  // namespace
}  // namespace tarvex::platform
