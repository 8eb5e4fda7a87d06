/*
 * Checks both table readers by flattening their results into short strings and comparing these
 * with lists written out by hand. The CSV and JSON cases run from tables of inputs, and a separate
 * test fills both formats up to the row cap and one past it. Since a summary shows only number,
 * line, country, city and error, the other fields of a rate are not compared here.
 */
#include "httpapi/tables.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarvex::httpapi {
namespace {

// Each row as "number:line:" and its country or its error; or the table's error alone.
std::vector<std::string> summary(
    const std::expected<std::vector<tableRow>, platform::Error>& rows) {
  // The "! " mark sets a table error apart from a row, whose text begins with its number.
  if (!rows) return {"! " + rows.error().text()};
  std::vector<std::string> out;
  for (const tableRow& r : *rows) {
    out.push_back(
        std::to_string(r.number) + ":" + std::to_string(r.line) + ": " +
        (r.in ? r.in->Country + (r.in->City ? "/" + *r.in->City : "") : r.in.error().text()));
  }
  return out;
}

const std::string kHeader =
    "country,city,currency,full_day,partial_day_min8h,arrival_day,departure_day,valid_from,"
    "source_regulation\n";

TEST(ParseTableCSV, FindsColumnsByNameAndReadsRowsAsACreateWould) {
  const struct {
    // One case opens with the UTF-8 byte order mark; left attached to the first header name, it
    // would keep source_regulation from being found.
    std::string name, csv;
    bool fromGiven;
    std::vector<std::string> rows;
  } cases[] = {
      {"two rows",
       kHeader + "DE,,EUR,1.00,1.00,1.00,1.00,2024-01-01,r\nDE,Köln,EUR,1.00,1.00,1.00,1.00,2024-"
                 "01-01,r\n",
       false,
       {"1:2: DE", "2:3: DE/Köln"}},
      {"another order, other case, extra columns",
       "\xEF\xBB\xBFSOURCE_REGULATION,rate_id,Valid_From,departure_day,arrival_day,partial_day_"
       "min8h,"
       "full_day,currency,city,country,created_by\r\nr,PDR-9,2024-01-01,1.00,1.00,1.00,1.00,EUR,,"
       "AT,x\r\n",
       false,
       {"1:2: AT"}},
      {"blank rows count and are skipped",
       kHeader + "\n,,,,,,,,\nFR,,EUR,1.00,1.00,1.00,1.00,2024-01-01,r\n",
       false,
       {"3:4: FR"}},
      {"a quoted line end moves the next row's line",
       kHeader + "FR,\"a\nb\",EUR,1.00,1.00,1.00,1.00,2024-01-01,r\nIT,,EUR,1.00,1.00,1.00,1.00,"
                 "2024-01-01,r\n",
       false,
       {"1:2: FR/a\nb", "2:4: IT"}},
      {"a day that is no day is the row's error",
       kHeader + "FR,,EUR,1.00,1.00,1.00,1.00,2024-02-30,r\n",
       false,
       {"1:2: valid_from: parsing time \"2024-02-30\": day out of range"}},
      {"cells beyond the header",
       kHeader + "FR,,EUR,1.00,1.00,1.00,1.00,2024-01-01,r,x\n",
       false,
       {"1:2: row has 10 fields, the header 9"}},
      {"empty cells beyond the header are nothing",
       kHeader + "FR,,EUR,1.00,1.00,1.00,1.00,2024-01-01,r,,\n",
       false,
       {"1:2: FR"}},
      {"valid_from may be left out with a first day given",
       "country,currency,full_day,partial_day_min8h,arrival_day,departure_day,source_"
       "regulation\nFR,EUR,1.00,1.00,1.00,1.00,r\n",
       true,
       {"1:2: FR"}},
      {"but not without",
       "country,currency,full_day,partial_day_min8h,arrival_day,departure_day,source_regulation\n",
       false,
       {"! table: no column \"valid_from\""}},
      {"a column twice", "country,Country\n", false, {"! table: column \"country\" given twice"}},
      {"no rows", kHeader, false, {"! table: no rows"}},
      {"nothing", "", false, {"! table: no header row"}},
      {"broken quoting",
       kHeader + "\"FR",
       false,
       {"! table: csv: line 2: quoted field not closed"}},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, as all cases share one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.rows, summary(parseTableCSV(c.csv, c.fromGiven)));
  }
}

// Exactly the cap must pass and one row more must fail the whole table, so an off-by-one in either
// reader shows up.
TEST(ParseTable, HoldsAtMostTheCapOfRows) {
  const std::string row = "FR,,EUR,1.00,1.00,1.00,1.00,2024-01-01,r\n";
  std::string csv = kHeader, json = "[";
  // The JSON array is left open so that the same text can be closed at the cap or given one more
  // element first. Empty objects are enough, because an element counts as a row whether or not it
  // reads as a rate.
  for (std::size_t i = 0; i < kMaxTableRows; ++i) {
    csv += row;
    json += std::string(i > 0 ? "," : "") + "{}";
  }
  // `value()` throws if the table was refused, which also fails the test.
  EXPECT_EQ(kMaxTableRows, parseTableCSV(csv, false).value().size());
  EXPECT_EQ(kMaxTableRows, parseTableJSON(json + "]").value().size());
  const std::string tooMany = "! table: more than " + std::to_string(kMaxTableRows) + " rows";
  EXPECT_EQ(std::vector<std::string>{tooMany}, summary(parseTableCSV(csv + row, false)));
  EXPECT_EQ(std::vector<std::string>{tooMany}, summary(parseTableJSON(json + ",{}]")));
}

TEST(ParseTableJSON, ReadsEachElementAsACreateBody) {
  // The regulation text holds escaped quotes around a `]`. A scanner that lost track of the string
  // there would take the bracket as the end of the object and cut the element short.
  const std::string fr =
      R"({"country":"FR","currency":"EUR","full_day":"1.00","partial_day_min8h":"1.00",)"
      R"("arrival_day":"1.00","departure_day":"1.00","valid_from":"2024-01-01T00:00:00Z",)"
      R"("source_regulation":"a \"]\" b"})";
  const struct {
    // In the cases cut short inside a string, the scan runs to the end of the text; the row made
    // from the half element is dropped and the table's "unexpected EOF" is the answer. Two objects
    // without a comma fail after the first one, where a `{` stands in place of the separator.
    std::string name, body;
    std::vector<std::string> rows;
  } cases[] = {
      {"two elements", " [" + fr + " ,\n" + fr + "] trailing", {"1:0: FR", "2:0: FR"}},
      {"an element that is no object",
       "[" + fr + ",7]",
       {"1:0: FR", "2:0: decode body: json: cannot unmarshal number into record"}},
      {"null reads as an empty create", "[null]", {"1:0: "}},
      {"not an array", fr, {"! decode body: a table is a JSON array of rates"}},
      {"empty", "[ ]", {"! table: no rows"}},
      {"cut short after a comma", "[" + fr + ",", {"! decode body: unexpected EOF"}},
      {"cut short in a string", "[{\"country\":\"F", {"! decode body: unexpected EOF"}},
      {"a backslash at the very end", "[{\"country\":\"F\\", {"! decode body: unexpected EOF"}},
      {"no comma between",
       "[" + fr + fr + "]",
       {"! decode body: a table is a JSON array of rates"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.rows, summary(parseTableJSON(c.body)));
  }
}

}  // namespace
}  // namespace tarvex::httpapi
