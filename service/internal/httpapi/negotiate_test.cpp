/*
 * Checks whether a client is given a page or JSON, first from the text of an Accept value and then
 * from whole requests. The first table holds the rules of the rating: quality, ties, wildcards and
 * unusual spelling. The second is about finding and joining several Accept fields, after which the
 * same rating runs.
 */
#include "httpapi/negotiate.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarvex::httpapi {
namespace {

// Names for the bool that PrefersHTML returns, so that a row reads as an answer.
constexpr bool pageAnswer = true;
constexpr bool jsonAnswer = false;

TEST(PrefersHTML, AcceptValues) {
  struct Case {
    std::string_view accept;
    bool page;
  } cases[] = {
      // Browsers navigating to a page.
      {"text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
       "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7",
       pageAnswer},                                                                     // Chromium
      {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", pageAnswer},  // Firefox
      {"text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,*/*;q=0.8", pageAnswer},
      // Browsers fetching something else, scripts, curl.
      {"*/*", jsonAnswer},  // curl, fetch()
      {"image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8", jsonAnswer},
      {"application/json", jsonAnswer},
      {"application/json, text/plain, */*", jsonAnswer},
      {"", jsonAnswer},
      {"text/plain", jsonAnswer},
      // text/html by its quality against JSON's.
      {"text/html", pageAnswer},
      {"TEXT/HTML", pageAnswer},
      {"text/html;q=0", jsonAnswer},
      {"text/html;q=0.000", jsonAnswer},
      {"text/html;q=0.001", pageAnswer},
      {"text/html, application/json", jsonAnswer},  // a tie goes to JSON
      {"text/html;q=0.5, application/json;q=0.5", jsonAnswer},
      {"application/json;q=0.9, text/html", pageAnswer},
      {"text/html;q=0.9, application/json", jsonAnswer},
      {"text/html;q=0.5, */*", jsonAnswer},
      {"text/html, */*;q=0.1", pageAnswer},
      // */* counts for JSON, and only the most specific range rates a type.
      {"application/json;q=0.5, */*", jsonAnswer},
      {"application/*, text/html;q=0.9", jsonAnswer},
      {"application/json;q=0.2, application/*;q=1, text/html;q=0.5", pageAnswer},
      {"text/*", pageAnswer},
      {"text/*;q=0.5, */*", jsonAnswer},
      {"text/*, text/html;q=0", jsonAnswer},
      // Spelling: spaces, parameters, extensions, quoted commas.
      {"text/html ; q=0.8 , application/json;q=0.7", pageAnswer},
      {"text/html;level=1;q=0.2, */*;q=0.1", pageAnswer},
      {"text/html;q=0.9;ext=1, */*;q=0.8", pageAnswer},
      {"text/html;p=\"a,b;q=0\";q=0.9, application/json;q=0.8", pageAnswer},
      {"text/html;Q=0.9, application/json;q=0.8", pageAnswer},
      // A quality that cannot be read leaves its range out.
      {"text/html;q=1.5", jsonAnswer},
      {"text/html;q=abc", jsonAnswer},
      {"text/html;q=0.1234", jsonAnswer},
      {"text/html;q=", jsonAnswer},
      {"text/html;q=abc, text/html;q=0.3", pageAnswer},
      {"text", jsonAnswer},
      {",,, ;", jsonAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.accept));
    EXPECT_EQ(c.page, PrefersHTML(c.accept));
  }
}

platform::http::Message withAccept(const std::vector<std::string_view>& fields) {
  platform::http::Message m;
  m.method = "GET";
  m.target = m.path = "/admin/per-diem-rates/";
  m.header.Add("Host", "localhost");
  // The name is added in lower case, while the code looks for "Accept", so these rows also need
  // the match to ignore case. The Host field is there to be skipped.
  for (std::string_view f : fields) m.header.Add("accept", f);
  return m;
}

// The rows with two fields fail if one is overlooked. "text/html" alone would earn a page, but
// joined with "application/json" it is a tie and gives JSON; "application/json;q=0.1" alone gives
// JSON, but the second field brings HTML to 1000 against 100.
TEST(PrefersHTML, RequestReadsEveryAcceptField) {
  struct Case {
    std::vector<std::string_view> fields;
    bool page;
  } cases[] = {
      {{}, jsonAnswer},  // no Accept at all
      {{"text/html"}, pageAnswer},
      {{"*/*"}, jsonAnswer},
      {{"application/json;q=0.1", "text/html"}, pageAnswer},
      {{"text/html", "application/json"}, jsonAnswer},
      {{"text/html;q=0.2", "*/*;q=0.1"}, pageAnswer},
  };
  for (const Case& c : cases) {
    const platform::http::Message m = withAccept(c.fields);
    EXPECT_EQ(c.page, PrefersHTML(platform::http::Request(m, platform::Context())))
        << testing::PrintToString(c.fields);
  }
}

}  // namespace
}  // namespace tarvex::httpapi
