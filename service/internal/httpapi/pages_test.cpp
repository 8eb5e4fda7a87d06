/*
 * Runs requests through the mounted routes and checks the status, headers and markup that come
 * back, so the handlers, the store and the templates are tested together. The fixture's serve()
 * turns a method, target and body into a request, runs it to its end and returns a plain copy of
 * the answer. Tests share the fixture's store, clock and dependencies: they put rates in first,
 * then read pages, and move the day by assigning to the clock member. Tests of a failing backend
 * swap the store and mount the routes again before they send anything. Two tests at the end need
 * no fixture and check the template set and the path escaping directly.
 */
#include "httpapi/pages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "httpapi/rates.h"
#include "model/rate_testing.h"
#include "store/memory.h"
#include "store/postgres.h"
#include "testing/task_testing.h"

namespace tarvex::httpapi {
namespace {

using platform::DateTime;
using platform::http::Message;
using platform::http::Request;
using platform::http::ResponseWriter;
using testing::HasSubstr;
using testing::Not;

// What a browser sends when it navigates.
constexpr std::string_view kBrowserAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
// serve() puts this on each POST, so bodies in the tests must be URL-encoded: a space is "+" or
// %20, and a literal "%" needs an escape unless the test wants a parse failure.
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

// One answer as the client sees it.
struct ClientView {
  int status = 0;
  platform::http::Headers headers;
  std::string body;

  std::string header(std::string_view name) const {
    return std::string(headers.Get(name).value_or("<none>"));
  }
};

// The service's four routes on a real in-memory store, the pages' real template set and a
// clock fixed on 2024-05-06, for a caller named alice.
class PagesTest : public testing::Test {
 protected:
  // The members below have their initial values before this body runs, so the store and the mux
  // are ready to be used here.
  PagesTest() {
    auto templates = AdminTemplates();
    EXPECT_TRUE(templates.has_value()) << templates.error().text();
    // The clock is a lambda that reads the fixture's `now` at each call, not a fixed time. A test
    // that assigns `now` therefore changes the day for the requests it sends afterwards, without
    // mounting the routes again.
    deps = Dependencies{store, *templates, [this] { return now; }};
    Mount(*mux, deps);
  }

  ClientView serve(std::string method, std::string target, std::string body = "",
                   std::optional<std::string_view> accept = kBrowserAccept) {
    Message m;
    m.method = std::move(method);
    m.target = target;
    // The target is split at its first "?": "/admin/per-diem-rates/?page=2" gives the path
    // "/admin/per-diem-rates/" and the raw query "page=2". Without a "?", q is npos, so substr(0,
    // q) is the whole target and the query stays unset.
    const std::size_t q = target.find('?');
    m.path = target.substr(0, q);
    if (q != std::string::npos) m.rawQuery = target.substr(q + 1);
    if (accept) m.header.Add("Accept", *accept);
    if (m.method == "POST") m.header.Add("Content-Type", kFormType);
    m.body = std::move(body);
    ResponseWriter w;
    // The handler is a task and has to run to completion here, because the next line reads the
    // status, headers and body out of `w`.
    platform::RunNow(mux->ServeHTTP(w, Request(m, WithPrincipal(platform::Context(), "alice"))));
    return ClientView{w.statusCode(), w.headers(), w.bodyText()};
  }

  // A rate created through the create form; its id.
  std::string create(std::string_view fields) {
    // Goes through the route instead of the store, so the form's parsing and the redirect are
    // exercised too.
    const ClientView a = serve("POST", "/admin/per-diem-rates/", std::string(fields));
    EXPECT_EQ(303, a.status) << a.body;
    const std::string location = a.header("Location");
    return location.substr(location.rfind('/') + 1);
  }

  std::shared_ptr<store::RateStore> store = store::NewMemory();
  // A time within the day rather than midnight, so the created-at column has a time to show while
  // a rate's status still depends on the day alone.
  DateTime now = DateTime::FromCivil(2024, 5, 6, 7, 8, 9);
  Dependencies deps;
  // Held by pointer so that a test can put a fresh mux in its place and mount the routes on it
  // with changed dependencies.
  std::unique_ptr<platform::http::Mux> mux = std::make_unique<platform::http::Mux>();
};

// valid_to is sent but empty, as a browser sends a date input left blank, and makes a rate with an
// open end. "%C2%A7" is the UTF-8 section sign, which the list must give back unchanged.
constexpr std::string_view kBerlinForm =
    "country=DE&city=Berlin&currency=EUR&full_day=28.00&partial_day_min8h=14.00&"
    "arrival_day=14.00&departure_day=14.00&valid_from=2024-01-01&valid_to=&"
    "source_regulation=BRKG+%C2%A76";

TEST_F(PagesTest, HTMLAnswersCarryTheirHeaders) {
  const ClientView a = serve("GET", "/admin/per-diem-rates/");
  EXPECT_EQ(200, a.status);
  EXPECT_EQ("text/html; charset=utf-8", a.header("Content-Type"));
  EXPECT_EQ("Accept", a.header("Vary"));
  // The expected policy is built from the same embedded hash that the page code uses, so this
  // fixes the directives and their order but not the hash itself.
  EXPECT_EQ("default-src 'none'; style-src '" + std::string(embeddedStyleHash) +
                "'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'",
            a.header("Content-Security-Policy"));
  // Without a script-src, scripts fall back to default-src, which is 'none'. Adding a script-src
  // would loosen that, so its absence is checked by itself.
  EXPECT_THAT(a.header("Content-Security-Policy"), Not(HasSubstr("script-src")));
  EXPECT_EQ("nosniff", a.header("X-Content-Type-Options"));
  EXPECT_EQ("no-referrer", a.header("Referrer-Policy"));
  EXPECT_THAT(a.body, testing::StartsWith("<!doctype html>\n<html lang=\"en\">"));
  EXPECT_THAT(a.body, HasSubstr("you are <strong>alice</strong>"));
  // The short text belongs to an unfiltered list; with a filter set the page says "No rates for
  // the filter." instead.
  EXPECT_THAT(a.body, HasSubstr("<p>No rates.</p>"));
  EXPECT_THAT(a.body, Not(HasSubstr("<script")));
  EXPECT_THAT(a.body, Not(HasSubstr("{{")));  // every tag of the views was filled in
}

// Whatever is not a page answer stays the JSON answer it was: the same headers, no Vary.
TEST_F(PagesTest, OtherClientsGetJSONAsBefore) {
  // No Accept header, a wildcard and plain JSON all get JSON. In the last case HTML is named but
  // has weight 0.5, below the wildcard's default of 1, so JSON still wins.
  for (std::optional<std::string_view> accept :
       {std::optional<std::string_view>(), std::optional<std::string_view>("*/*"),
        std::optional<std::string_view>("application/json"),
        std::optional<std::string_view>("text/html;q=0.5, */*")}) {
    SCOPED_TRACE(accept.value_or("(none)"));
    const ClientView a = serve("GET", "/admin/per-diem-rates/?country=DE", "", accept);
    EXPECT_EQ(200, a.status);
    // Exactly one header means that none of the page headers, Vary and the policy among them, leak
    // into a JSON answer.
    ASSERT_EQ(1u, a.headers.all().size());
    EXPECT_EQ("application/json", a.header("Content-Type"));
    EXPECT_EQ("{\"filter\":{\"Country\":\"DE\",\"ActiveOnly\":false},\"rates\":[]}\n", a.body);
  }
  // The same form body that gives a browser a 303 gives this client a 201 with the rate: Accept
  // decides the form of the answer, not the type of the body.
  const ClientView created =
      serve("POST", "/admin/per-diem-rates/", std::string(kBerlinForm), "*/*");
  EXPECT_EQ(201, created.status);
  EXPECT_EQ("<none>", created.header("Vary"));
  EXPECT_THAT(created.body, testing::StartsWith("{\"rate\":{\"rate_id\":\"PDR-1\""));
}

// The three rates cover the three states on the fixed day 2024-05-06: Berlin has run since
// 2024-01-01 and is active, FR ended on 2023-12-31 and is retired, AT begins on 2025-01-01 and
// starts later. FR and AT have no city, which the table shows as the whole country.
TEST_F(PagesTest, ListShowsTheFilterAndTheRates) {
  const std::string berlin = create(kBerlinForm);
  create(
      "country=FR&currency=EUR&full_day=30.00&partial_day_min8h=15.00&arrival_day=15.00&"
      "departure_day=15.00&valid_from=2023-01-01&valid_to=2023-12-31&source_regulation=R");
  create(
      "country=AT&currency=EUR&full_day=26.40&partial_day_min8h=13.20&arrival_day=13.20&"
      "departure_day=13.20&valid_from=2025-01-01&source_regulation=R");

  const ClientView all = serve("GET", "/admin/per-diem-rates/");
  EXPECT_EQ(200, all.status);
  EXPECT_THAT(all.body, HasSubstr("<caption>3 rates</caption>"));
  EXPECT_THAT(
      all.body,
      HasSubstr(
          "<tr><th scope=\"row\"><a href=\"/admin/per-diem-rates/PDR-1\">PDR-1</a>"
          "</th><td>DE</td><td class=\"text\">Berlin</td><td>EUR</td><td class=\"num\">28.00</td>"
          "<td class=\"num\">14.00</td><td class=\"num\">14.00</td>"
          "<td class=\"num\">14.00</td><td>2024-01-01</td>"
          "<td><span class=\"none\">open</span></td><td>active</td>"
          "<td class=\"text\">BRKG \xC2\xA7"
          "6</td><td>alice</td><td><time datetime=\"2024-05-06T07:08:09Z\">"
          "2024-05-06T07:08:09Z</time></td></tr>"));
  EXPECT_THAT(all.body, HasSubstr("<td>2023-12-31</td><td>retired</td>"));
  EXPECT_THAT(all.body,
              HasSubstr("<td><span class=\"none\">open</span></td><td>starts later</td>"));
  EXPECT_THAT(all.body, HasSubstr("<span class=\"none\">whole country</span>"));

  // One match is left, so the caption must use the singular noun and say that a filter is in
  // place.
  const ClientView de = serve("GET", "/admin/per-diem-rates/?country=DE&active_only=true");
  EXPECT_THAT(de.body, HasSubstr("<caption>1 rate for the filter</caption>"));
  EXPECT_THAT(de.body, HasSubstr("name=\"country\" value=\"DE\""));
  EXPECT_THAT(de.body, HasSubstr("value=\"true\" checked>"));
  EXPECT_THAT(de.body, Not(HasSubstr("PDR-2")));

  // The country decodes to "><script>, which would close the input's value and open a tag if it
  // were written as it stands. The page must keep it in the filter input as escaped text.
  const ClientView none = serve("GET", "/admin/per-diem-rates/?country=%22%3E%3Cscript%3E");
  EXPECT_THAT(none.body, HasSubstr("value=\"&quot;&gt;&lt;script&gt;\""));
  EXPECT_THAT(none.body, HasSubstr("<p>No rates for the filter.</p>"));
  EXPECT_THAT(none.body, HasSubstr("name=\"active_only\" value=\"true\">"));  // not checked
}

// However large the register, a list page renders one page's share of it.
TEST_F(PagesTest, LongListsComeInPages) {
  // One rate more than a page holds, the smallest list that needs a second page: (201 + 199) / 200
  // = 2 pages.
  const std::size_t n = kRatesPerPage + 1;
  // The rates go straight into the store, which spares 201 form posts. Each has a city of its own,
  // because equal places with the same first day would be refused as overlapping.
  for (std::size_t i = 0; i < n; ++i) {
    model::NewRateInput in = model::samples::ProposedRate("DE", "City " + std::to_string(i),
                                                          DateTime::FromCivil(2024, 1, 1));
    ASSERT_TRUE(platform::RunNow(store->Create(platform::Context(), in, "alice", now)).has_value());
  }
  // Counts table rows by their opening tag and row header, which the heading row lacks. Searching
  // on from at + 1 moves past the match just found, so the loop ends.
  const auto rowsOf = [](const std::string& body) {
    std::size_t count = 0;
    for (std::size_t at = body.find("<tr><th scope=\"row\">"); at != std::string::npos;
         at = body.find("<tr><th scope=\"row\">", at + 1))
      ++count;
    return count;
  };
  const ClientView first = serve("GET", "/admin/per-diem-rates/");
  EXPECT_EQ(kRatesPerPage, rowsOf(first.body));
  EXPECT_THAT(first.body, HasSubstr("<caption>201 rates, 1 to 200 shown</caption>"));
  // The link is matched as it stands in the markup, where "&" is written "&amp;". The empty
  // country stays in the query because listPath() writes that key whether or not it has a value.
  EXPECT_THAT(first.body, HasSubstr("Page 1 of 2 · <a href=\"/admin/per-diem-rates/"
                                    "?country=&amp;page=2\" rel=\"next\">Next page</a></p>"));

  // Page 2 starts at row (2 - 1) * 200 = 200 and holds min(200, 201 - 200) = 1 row, hence "201 to
  // 201". Its link back must carry both filter keys, or paging would drop the filter.
  const ClientView second =
      serve("GET", "/admin/per-diem-rates/?country=DE&active_only=true&page=2");
  EXPECT_EQ(1u, rowsOf(second.body));
  EXPECT_THAT(second.body,
              HasSubstr("<caption>201 rates for the filter, 201 to 201 shown</caption>"));
  EXPECT_THAT(second.body, HasSubstr("Page 2 of 2 · <a href=\"/admin/per-diem-rates/"
                                     "?country=DE&amp;active_only=true&amp;page=1\" "
                                     "rel=\"prev\">Previous page</a></p>"));
  EXPECT_THAT(second.body, Not(HasSubstr("Next page")));

  for (std::string_view page : {"99", "2"})  // past the last: the last
    EXPECT_EQ(1u, rowsOf(serve("GET", "/admin/per-diem-rates/?page=" + std::string(page)).body));
  // These all mean page 1: "0" is raised to 1, "-1", "x" and "1e3" contain something other than
  // digits, the empty text has no number, and the last one has eleven digits where at most nine
  // are read, which keeps the sum from overflowing.
  for (std::string_view page : {"0", "-1", "x", "", "1e3", "99999999999"})
    EXPECT_EQ(kRatesPerPage,
              rowsOf(serve("GET", "/admin/per-diem-rates/?page=" + std::string(page)).body))
        << page;
  // The JSON listing knows no pages.
  const ClientView json = serve("GET", "/admin/per-diem-rates/?page=2", "", "*/*");
  // Each rate opens one brace, and the envelope and its filter object open one each, so the count
  // less 2 is the number of rates: all 201, although page=2 was asked for.
  EXPECT_EQ(n, static_cast<std::size_t>(std::count(json.body.begin(), json.body.end(), '{')) - 2);
}

TEST_F(PagesTest, RatePageShowsEveryFieldAndTheRetireForm) {
  const std::string id = create(kBerlinForm);
  const ClientView a = serve("GET", "/admin/per-diem-rates/" + id);
  EXPECT_EQ(200, a.status);
  EXPECT_THAT(a.body, HasSubstr("<title>Rate PDR-1 · tarvex</title>"));
  for (std::string_view field :
       {"<dt>Country</dt><dd>DE</dd>", "<dt>City</dt><dd>Berlin</dd>",
        "<dt>Currency</dt><dd>EUR</dd>", "<dt>Full day</dt><dd>28.00</dd>",
        "<dt>Partial day (8 h or more)</dt><dd>14.00</dd>", "<dt>Arrival day</dt><dd>14.00</dd>",
        "<dt>Departure day</dt><dd>14.00</dd>", "<dt>First day</dt><dd>2024-01-01</dd>",
        "<dt>Status</dt><dd>active</dd>", "<dt>Created by</dt><dd>alice</dd>",
        "<dt>Created at</dt><dd>2024-05-06T07:08:09Z</dd>"})
    EXPECT_THAT(a.body, HasSubstr(field));
  EXPECT_THAT(a.body,
              HasSubstr("<form method=\"post\" action=\"/admin/per-diem-rates/PDR-1/retire\">"));

  // Retired before today: nothing to retire any more.
  EXPECT_EQ(303, serve("POST", "/admin/per-diem-rates/PDR-1/retire", "valid_to=2024-05-06").status);
  // One day on, the last valid day 2024-05-06 lies before today, which is when the status turns to
  // retired. On 2024-05-06 itself the rate would still be active and could still be retired.
  now = DateTime::FromCivil(2024, 5, 7);
  const ClientView retired = serve("GET", "/admin/per-diem-rates/PDR-1");
  EXPECT_THAT(retired.body, HasSubstr("<dt>Status</dt><dd>retired</dd>"));
  EXPECT_THAT(retired.body, HasSubstr("<dt>Last day</dt><dd>2024-05-06</dd>"));
  // Looks for the end of the form's action attribute, so it fails if the retire form is still on
  // the page.
  EXPECT_THAT(retired.body, Not(HasSubstr("/retire\">")));
}

// A rate's place, amounts and days read alike on its page and on the rate in force: one line a
// field, in one order, with no gap where the part both pages include begins or ends.
TEST_F(PagesTest, ARatesFieldsReadAlikeOnItsPageAndInForce) {
  create(kBerlinForm);
  const std::string fields =
      "<dt>Country</dt><dd>DE</dd>\n<dt>City</dt><dd>Berlin</dd>\n"
      "<dt>Currency</dt><dd>EUR</dd>\n<dt>Full day</dt><dd>28.00</dd>\n"
      "<dt>Partial day (8 h or more)</dt><dd>14.00</dd>\n<dt>Arrival day</dt><dd>14.00</dd>\n"
      "<dt>Departure day</dt><dd>14.00</dd>\n<dt>First day</dt><dd>2024-01-01</dd>\n"
      "<dt>Last day</dt><dd><span class=\"none\">open</span></dd>\n";
  // The shared text is matched together with the line before and the line after it, so a blank
  // line at either edge, a missing field or a changed order breaks the match.
  EXPECT_THAT(serve("GET", "/admin/per-diem-rates/PDR-1").body,
              HasSubstr("<dt>Id</dt><dd>PDR-1</dd>\n" + fields + "<dt>Status</dt>"));
  const ClientView inForce =
      serve("GET", "/admin/per-diem-rates/in-force?country=DE&city=Berlin&on=2024-06-01");
  EXPECT_EQ(200, inForce.status);
  EXPECT_THAT(inForce.body, HasSubstr(">PDR-1</a></dd>\n" + fields + "<dt>Regulation</dt>"));
}

// Covers both forms, create and retire. The redirect carries the page headers too, which is why
// Vary is expected on an answer that has no body.
TEST_F(PagesTest, FormsThatSucceedSendTheBrowserToTheRate) {
  const ClientView created = serve("POST", "/admin/per-diem-rates/", std::string(kBerlinForm));
  EXPECT_EQ(303, created.status);
  EXPECT_EQ("/admin/per-diem-rates/PDR-1", created.header("Location"));
  EXPECT_EQ("Accept", created.header("Vary"));
  EXPECT_EQ("", created.body);

  const ClientView retired =
      serve("POST", "/admin/per-diem-rates/PDR-1/retire", "valid_to=2030-12-31");
  EXPECT_EQ(303, retired.status);
  EXPECT_EQ("/admin/per-diem-rates/PDR-1", retired.header("Location"));
  const ClientView page = serve("GET", "/admin/per-diem-rates/PDR-1");
  EXPECT_THAT(page.body, HasSubstr("<dt>Last day</dt><dd>2030-12-31</dd>"));
}

// A refused create shows the list page with the same status, the error by the form, tied to
// the field it names, and every field as it was sent, escaped.
TEST_F(PagesTest, RefusedCreateKeepsTheFormAndShowsTheError) {
  // Gives the overlap case something to collide with, and gives the list one row that must still
  // be there after each refusal.
  create(kBerlinForm);
  struct Case {
    std::string body;
    int status;
    std::string error;
    std::vector<std::string> marked;  // ids of the inputs the error is tied to
  } cases[] = {
      {"country=DE&city=%3Cscript%3E%22%26&currency=EUR&full_day=28%2C00&"
       "partial_day_min8h=14.00&arrival_day=14.00&departure_day=14.00&valid_from=2025-01-01&"
       "source_regulation=R",
       400,
       "full_day &quot;28,00&quot; must be a decimal string with two decimals (e.g. "
       "&#39;28.00&#39;)",
       {"new-full-day"}},
      {"country=DE&city=Berlin&currency=EUR&full_day=1.00&partial_day_min8h=1.00&"
       "arrival_day=1.00&departure_day=1.00&valid_from=2024-03-01&valid_to=2024-04-01&"
       "source_regulation=%3Cscript%3E%22%26",
       409,
       "per_diem_rate: overlaps an existing active range for (country, city)",
       {"new-valid-from", "new-valid-to"}},
      {"country=de&currency=EUR",
       400,
       "country &quot;de&quot; must be ISO 3166-1 alpha-2 (two uppercase letters)",
       {"new-country"}},
      {"country=DE&valid_from=2024-02-30", 400, "valid_from: ", {"new-valid-from"}},
      {"country=%ZZ", 400, "parse form: invalid URL escape &quot;%ZZ&quot;", {}},
  };
  // The marks follow from how the error text begins. "full_day " names one input; the overlap text
  // names none, so both days are marked, as 2024-03-01 to 2024-04-01 falls inside Berlin's open
  // range. "%ZZ" fails before there are any fields, so nothing is marked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const ClientView a = serve("POST", "/admin/per-diem-rates/", c.body);
    EXPECT_EQ(c.status, a.status);
    EXPECT_EQ("text/html; charset=utf-8", a.header("Content-Type"));
    // The closing tag is left out of the match, so a case may give just the start of its text, as
    // "valid_from: " does.
    EXPECT_THAT(a.body, HasSubstr("<p class=\"error\" id=\"create-error\">" + c.error));
    EXPECT_THAT(a.body, HasSubstr("<form method=\"post\" action=\"/admin/per-diem-rates/\" "
                                  "class=\"create\" aria-describedby=\"create-error\">"));
    EXPECT_THAT(a.body, HasSubstr("<caption>1 rate</caption>"));  // the list is still there
    for (const std::string& id : c.marked) {
      const std::size_t at = a.body.find("id=\"" + id + "\"");
      ASSERT_NE(std::string::npos, at) << id;
      // Takes the text from the id up to the end of that tag, so an attribute on another input
      // cannot satisfy the checks. The first ">" is the tag's own, since one inside a value is
      // written as "&gt;". Attributes placed before the id would not be seen.
      const std::string input = a.body.substr(at, a.body.find('>', at) - at);
      EXPECT_THAT(input, HasSubstr("create-error\""));
      EXPECT_THAT(input, HasSubstr("aria-invalid=\"true\""));
    }
  }
  // The values as they were entered.
  const ClientView bad = serve("POST", "/admin/per-diem-rates/", cases[0].body);
  EXPECT_THAT(bad.body, HasSubstr("name=\"city\" value=\"&lt;script&gt;&quot;&amp;\""));
  EXPECT_THAT(bad.body, HasSubstr("name=\"full_day\" value=\"28,00\""));
  EXPECT_THAT(bad.body, HasSubstr("name=\"valid_from\" type=\"date\" value=\"2025-01-01\""));
  EXPECT_THAT(bad.body, Not(HasSubstr("<script>")));
  // Nothing of the refused forms was stored.
  EXPECT_THAT(serve("GET", "/admin/per-diem-rates/").body, HasSubstr("<caption>1 rate</caption>"));
}

// The zero byte and the lone 0xFF are each shown as U+FFFD, the bytes EF BF BD. The expected
// string is cut into pieces because "b" and "c" are hex digits and would otherwise be read as part
// of the escape before them.
TEST_F(PagesTest, KeptValuesAreTextWhateverTheirBytes) {
  const ClientView a = serve("POST", "/admin/per-diem-rates/",
                             "country=DE&city=a%00b%FFc&currency=EU%22&full_day=1.00");
  EXPECT_EQ(400, a.status);
  EXPECT_THAT(a.body, HasSubstr("name=\"city\" value=\"a\xEF\xBF\xBD"
                                "b\xEF\xBF\xBD"
                                "c\""));
  EXPECT_THAT(a.body, HasSubstr("name=\"currency\" value=\"EU&quot;\""));
  // The quote is escaped twice over: the error text quotes the value and puts a backslash before
  // its inner quote, then the template turns each quote into "&quot;".
  EXPECT_THAT(a.body, HasSubstr("currency &quot;EU\\&quot;&quot; must be ISO 4217"));
}

TEST_F(PagesTest, RefusedRetireShowsTheRatePage) {
  create(kBerlinForm);
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"valid_to=2023-12-31", 400, "retire: valid_to 2023-12-31 is before valid_from 2024-01-01"},
      {"valid_to=31.12.2030", 400, "valid_to must be YYYY-MM-DD: "},
      {"valid_to=%ZZ", 400, "invalid URL escape &quot;%ZZ&quot;"},
  };
  // The three cases fail at different stages: a proper date before the rate's first day, text that
  // is not a date, and a body that cannot be decoded. Each must come back on the rate's own page
  // with the error tied to the input.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const ClientView a = serve("POST", "/admin/per-diem-rates/PDR-1/retire", c.body);
    EXPECT_EQ(c.status, a.status);
    EXPECT_THAT(a.body, HasSubstr("<h1>Rate PDR-1</h1>"));
    EXPECT_THAT(a.body, HasSubstr("<p class=\"error\" id=\"retire-error\">" + c.error));
    EXPECT_THAT(a.body, HasSubstr("aria-describedby=\"retire-error\" aria-invalid=\"true\">"));
  }
  EXPECT_THAT(serve("POST", "/admin/per-diem-rates/PDR-1/retire", "valid_to=2023-12-31").body,
              HasSubstr("name=\"valid_to\" type=\"date\" value=\"2023-12-31\""));

  // Already retired: the page says so and has no form any more.
  EXPECT_EQ(303, serve("POST", "/admin/per-diem-rates/PDR-1/retire", "valid_to=2024-05-06").status);
  // Moves past the last valid day, 2024-05-06, so the next attempt is a conflict (409) rather than
  // a bad request.
  now = DateTime::FromCivil(2024, 6, 1);
  const ClientView again =
      serve("POST", "/admin/per-diem-rates/PDR-1/retire", "valid_to=2024-12-31");
  EXPECT_EQ(409, again.status);
  // The error must still be shown although the retire form it usually stands by has gone from the
  // page.
  EXPECT_THAT(again.body,
              HasSubstr("<p class=\"error\" id=\"retire-error\">per_diem_rate: already retired"));
  EXPECT_THAT(again.body, HasSubstr("This rate is retired"));
}

TEST_F(PagesTest, OtherRefusalsArePagesWithTheirStatus) {
  const ClientView missing = serve("GET", "/admin/per-diem-rates/PDR-9");
  EXPECT_EQ(404, missing.status);
  EXPECT_EQ("text/html; charset=utf-8", missing.header("Content-Type"));
  EXPECT_THAT(missing.body, HasSubstr("<h1>404 Not Found</h1>"));
  EXPECT_THAT(missing.body, HasSubstr("<p class=\"error\">per_diem_rate: not found</p>"));

  // The date is well formed, so the request gets as far as looking for the rate and ends as 404,
  // unlike the malformed date below.
  const ClientView retireMissing =
      serve("POST", "/admin/per-diem-rates/PDR-9/retire", "valid_to=2030-01-01");
  EXPECT_EQ(404, retireMissing.status);
  EXPECT_THAT(retireMissing.body, HasSubstr("per_diem_rate: not found"));

  // A malformed date for a rate that does not exist: 400, and no rate page to show it on.
  const ClientView badDate = serve("POST", "/admin/per-diem-rates/PDR-9/retire", "valid_to=x");
  EXPECT_EQ(400, badDate.status);
  EXPECT_THAT(badDate.body, HasSubstr("<h1>400 Bad Request</h1>"));

  // A store that fails every operation.
  auto placeholder = store::NewPostgres();
  ASSERT_TRUE(placeholder.has_value());
  // The routes are mounted on a new mux after the store is swapped, so the requests below reach
  // the failing store and no route is added twice to the old mux.
  deps.Store = *placeholder;
  mux = std::make_unique<platform::http::Mux>();
  Mount(*mux, deps);
  const ClientView failed = serve("GET", "/admin/per-diem-rates/");
  EXPECT_EQ(500, failed.status);
  EXPECT_THAT(failed.body, HasSubstr("<h1>500 Internal Server Error</h1>"));
  EXPECT_THAT(failed.body, HasSubstr("postgres store is a skeleton; use NewMemory for now"));
  // A failing store is no fault of the form, so the answer is the error page and not the list page
  // with the form's values kept.
  const ClientView createFailed = serve("POST", "/admin/per-diem-rates/", std::string(kBerlinForm));
  EXPECT_EQ(500, createFailed.status);
  EXPECT_THAT(createFailed.body, HasSubstr("<h1>500 Internal Server Error</h1>"));
}

// A backend whose database is out of reach: every operation fails for a while.
class AwayStore final : public store::RateStore {
 public:
  // Puts a text in front of the store's own error for a temporary failure. The test below expects
  // 503 with Retry-After for it, where the failing store of the test above gives a plain 500.
  static platform::Error away() {
    return Wrap("per_diem_rate: database unavailable: ", store::ErrTemporarilyUnavailable);
  }
  // This operation has no value to return, so its result is the error itself; the others wrap
  // theirs in std::unexpected.
  platform::Task<platform::Error> AttachAttestation(const platform::Context&, std::string_view,
                                                    std::string_view) override {
    co_return away();
  }
  platform::Task<std::expected<store::RateRecord, platform::Error>> Create(
      const platform::Context&, const model::NewRateInput&, std::string_view,
      const DateTime&) override {
    co_return std::unexpected(away());
  }
  platform::Task<std::expected<store::RateRecord, platform::Error>> Get(const platform::Context&,
                                                                        std::string_view) override {
    co_return std::unexpected(away());
  }
  platform::Task<std::expected<std::vector<store::RateRecord>, platform::Error>> List(
      const platform::Context&, const store::ListFilter&) override {
    co_return std::unexpected(away());
  }
  platform::Task<std::expected<store::RateRecord, platform::Error>> Retire(
      const platform::Context&, std::string_view, const DateTime&, std::string_view,
      const DateTime&) override {
    co_return std::unexpected(away());
  }
};

TEST_F(PagesTest, AnAwayDatabaseIsAPageToTryAgain) {
  deps.Store = std::make_shared<AwayStore>();
  mux = std::make_unique<platform::http::Mux>();
  Mount(*mux, deps);
  // Covers a list, a rate, a create and a retire. The first entry spells out its tuple type so
  // that the type of the whole list can be deduced; the later ones can then be bare braces.
  for (const auto& [method, target, body] :
       {std::tuple<std::string, std::string, std::string>{"GET", "/admin/per-diem-rates/", ""},
        {"GET", "/admin/per-diem-rates/PDR-1", ""},
        {"POST", "/admin/per-diem-rates/", std::string(kBerlinForm)},
        {"POST", "/admin/per-diem-rates/PDR-1/retire", "valid_to=2030-01-01"}}) {
    SCOPED_TRACE(method + " " + target);
    // The create and retire forms get the error page as well: with the store away, neither the
    // list nor the rate that would surround the form can be read.
    const ClientView a = serve(method, target, body);
    EXPECT_EQ(503, a.status);
    EXPECT_EQ("1", a.header("Retry-After"));
    EXPECT_EQ("text/html; charset=utf-8", a.header("Content-Type"));
    EXPECT_THAT(a.body, HasSubstr("<h1>503 Service Unavailable</h1>"));
    EXPECT_THAT(a.body, HasSubstr("per_diem_rate: database unavailable: "));
  }
}

TEST(AdminTemplates, EveryViewIsCompiledIn) {
  auto set = AdminTemplates();
  ASSERT_TRUE(set.has_value()) << set.error().text();
  EXPECT_EQ("admin", (*set)->name());
  // The style sheet is checked here because it is compiled in with the views, while
  // AdminTemplates() itself does not ask for it. The in-force and import views are missing from
  // this list, but a set without them would already have failed above.
  for (std::string_view view : {"layout.html", "per_diem_rates_list.html",
                                "per_diem_rates_detail.html", "error.html", "style.css"})
    EXPECT_TRUE((*set)->Has(view)) << view;
  EXPECT_TRUE(embeddedStyleHash.starts_with("sha256-")) << embeddedStyleHash;
  // "sha256-" is 7 characters, and the 32 bytes of a SHA-256 digest make 44 characters of base64
  // with padding.
  EXPECT_EQ(7u + 44u, embeddedStyleHash.size());
}

// The slash matters most: left as it is, "a/b" would become two path segments and reach another
// route. It becomes %2F, the space %20, the quote %22 and "<" %3C, while letters, digits and "-"
// stay as they are.
TEST(RatePath, EscapesTheIdAsOneSegment) {
  EXPECT_EQ("/admin/per-diem-rates/PDR-12", ratePath("PDR-12"));
  EXPECT_EQ("/admin/per-diem-rates/a%2Fb%20c%22%3C", ratePath("a/b c\"<"));
}

}  // namespace
}  // namespace tarvex::httpapi
