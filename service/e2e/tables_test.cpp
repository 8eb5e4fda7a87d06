// The table routes of the running binary on both backends: the rate in force for a place and a
// day, a table exported as CSV and imported again with a supersession, and tables that are
// refused as a whole, leaving the register and its ids as they were.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/backends.h"
#include "e2e/harness.h"
#include "e2e/load_helpers.h"

namespace tarvex::e2e {
namespace {

// Drives the table and in-force routes over HTTP and compares whole answers, byte for byte where
// it can. Small builders write JSON bodies and CSV rows, the fixture starts one server on a fresh
// register for each test, and the expected answers are mostly made by editing the JSON that
// earlier creates returned. Ids are handed out in order from PDR-1, so the order of creates within
// a test is part of what it expects. A listing taken before a request and compared after it shows
// that a refusal or a dry run changed nothing.
constexpr std::string_view kRates = "/admin/per-diem-rates/";
constexpr std::string_view kTables = "/admin/per-diem-rates/tables";
const std::string kOverlapText =
    "per_diem_rate: overlaps an existing active range for (country, city)";

// Without a city the member is left out, which makes a country-wide rate; an empty `to` leaves the
// range open. Values go in unescaped, so a caller whose city holds quotes must pass them already
// escaped for JSON.
std::string createBody(std::string_view country, std::optional<std::string_view> city,
                       std::string_view from, std::string_view to = "",
                       std::string_view fullDay = "40.00") {
  std::string b = "{\"country\":\"" + std::string(country) + "\",";
  if (city) b += "\"city\":\"" + std::string(*city) + "\",";
  b += "\"currency\":\"EUR\",\"full_day\":\"" + std::string(fullDay) +
       "\",\"partial_day_min8h\":\"20.00\",\"arrival_day\":\"20.00\","
       "\"departure_day\":\"20.00\",\"valid_from\":\"" +
       std::string(from) + "T00:00:00Z\",";
  if (!to.empty()) b += "\"valid_to\":\"" + std::string(to) + "T00:00:00Z\",";
  return b + "\"source_regulation\":\"ARV 2025\"}";
}

// The columns stand in the order in which csvRow writes its fields; change both together.
const std::string kHeader =
    "country,city,currency,full_day,partial_day_min8h,arrival_day,departure_day,valid_from,"
    "valid_to,source_regulation\r\n";

// Fields are not quoted, so none may hold a comma, a quote or a line break. An FR row from
// 2026-01-01 with no city and no end reads "FR,,EUR,40.00,20.00,20.00,20.00,2026-01-01,,ARV 2026".
std::string csvRow(std::string_view country, std::string_view city, std::string_view from,
                   std::string_view to = "", std::string_view fullDay = "40.00") {
  return std::string(country) + "," + std::string(city) + ",EUR," + std::string(fullDay) +
         ",20.00,20.00,20.00," + std::string(from) + "," + std::string(to) + ",ARV 2026\r\n";
}

class TablesTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    // A fresh register for each test lets the tests count on the first rate being PDR-1.
    ASSERT_TRUE(StartTarvex(tarvex, port, FreshRegister(GetParam())))
        << (tarvex ? tarvex->Stderr() : "");
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, when there may be no process
    // to stop.
    if (!tarvex) return;
    // Each test also checks that the server ends with exit code 0 on SIGTERM.
    tarvex->Signal(SIGTERM);
    EXPECT_EQ(std::optional(0), tarvex->ExitCode()) << tarvex->Stderr();
  }

  Response Do(const std::string& request) { return Exchange(port, request); }

  // Creates a rate; its JSON form as the answer wrote it.
  std::string Create(const std::string& body) {
    // The answer is {"rate":...} and a newline, so the rate lies between the 8 characters of the
    // prefix and the last 2. An answer of another shape is returned whole: the size check keeps
    // the length from wrapping below zero, and the caller's comparison then shows what came.
    Response r = Do(PostJSON(kRates, body));
    EXPECT_EQ(201, r.status) << r.body;
    const std::string prefix = "{\"rate\":";
    if (!r.body.starts_with(prefix) || r.body.size() < prefix.size() + 2) return r.body;
    return r.body.substr(prefix.size(), r.body.size() - prefix.size() - 2);
  }

  // `query` is empty or brings its own question mark.
  Response Import(std::string_view query, const std::string& csv) {
    return Do(Post(std::string(kTables) + std::string(query), "text/csv", csv));
  }

  std::string Listing() { return Do(Get(kRates)).body; }

  uint16_t port = 0;
  std::optional<Tarvex> tarvex;
};

// Overlap is judged per (country, city), so the Paris range may lie inside the open FR range. The
// two FR ranges meet without sharing a day: one ends on 2024-12-31, the other begins on
// 2025-01-01.
TEST_P(TablesTest, TheRateInForceIsTheCitysOwnElseTheCountrys) {
  const std::string fr2024 = Create(createBody("FR", std::nullopt, "2024-01-01", "2024-12-31"));
  const std::string fr = Create(createBody("FR", std::nullopt, "2025-01-01"));
  const std::string paris = Create(createBody("FR", "Paris", "2025-03-01", "2025-06-30"));
  // One character over the limit of 100.
  const std::string city101(101, 'x');
  const struct {
    std::string query;
    int status;
    std::string body;  // the rate's JSON form, or the whole answer
  } cases[] = {
      {"country=FR&city=Paris&on=2025-03-14", 200, paris},
      {"country=FR&city=Paris&on=2025-03-01", 200, paris},  // its first day
      {"country=FR&city=Paris&on=2025-06-30", 200, paris},  // its last day
      {"country=FR&city=Paris&on=2025-07-01", 200, fr},     // the day after: the country's
      {"country=FR&city=Paris&on=2025-02-28", 200, fr},
      {"country=FR&city=Lyon&on=2025-03-14", 200, fr},
      {"country=FR&on=2025-03-14", 200, fr},
      {"country=FR&city=&on=2025-03-14", 200, fr},
      {"country=FR&city=Paris&on=2024-12-31", 200, fr2024},  // retired, yet in force that day
      {"country=FR&on=2023-12-31", 404, "{\"error\":\"per_diem_rate: no rate in force\"}\n"},
      {"country=DE&on=2025-03-14", 404, "{\"error\":\"per_diem_rate: no rate in force\"}\n"},
      {"country=FR", 200, fr},  // today (UTC)
      {"country=fr&on=2025-03-14", 400,
       "{\"error\":\"country \\\"fr\\\" must be ISO 3166-1 alpha-2 (two uppercase letters)\"}\n"},
      {"on=2025-03-14", 400,
       "{\"error\":\"country \\\"\\\" must be ISO 3166-1 alpha-2 (two uppercase letters)\"}\n"},
      {"country=FR&city=" + city101, 400,
       "{\"error\":\"city, if set, must be 1..100 characters\"}\n"},
      {"country=FR&on=2025-02-29", 400,
       "{\"error\":\"on must be YYYY-MM-DD: parsing time \\\"2025-02-29\\\": day out of "
       "range\"}\n"},
      {"country=FR&on=2025-03-14T00:00:00Z", 400, "on must be YYYY-MM-DD: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Response r = Do(Get("/admin/per-diem-rates/in-force?" + c.query));
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(std::optional<std::string>("application/json"), r.Field("Content-Type"));
    // A 200 is compared with the rate wrapped as Create unwrapped it, an expected text that starts
    // with a brace with the whole answer, and any other text is only looked for within it.
    if (c.status == 200) {
      EXPECT_EQ("{\"rate\":" + c.body + "}\n", r.body);
    } else if (c.body.starts_with("{")) {
      EXPECT_EQ(c.body, r.body);
    } else {
      EXPECT_NE(std::string::npos, r.body.find(c.body)) << r.body;
    }
  }
}

// `s` with the value of every "created_at" replaced by "*".
std::string mask(std::string s) {
  // The key with its quotes, the colon and the opening quote are 14 characters, so `at` moves to
  // the value, which is replaced up to its closing quote. The next search starts at the "*" and
  // cannot find the same key again. The test cannot know when the server creates a rate, hence the
  // mask.
  for (std::size_t at = 0; (at = s.find("\"created_at\":\"", at)) != std::string::npos;) {
    at += 14;
    s.replace(at, s.find('"', at) - at, "*");
  }
  return s;
}

// The JSON form of a stored rate with the last day `to` put in before "source_regulation".
std::string withValidTo(const std::string& rate, std::string_view to) {
  // The place matters because the answers are compared as text, with valid_to written just before
  // source_regulation.
  const std::size_t at = rate.find("\"source_regulation\"");
  return rate.substr(0, at) + "\"valid_to\":\"" + std::string(to) + "\"," + rate.substr(at);
}

// Changes the first occurrence only. If there is none, the test is marked as failed but goes on
// with the text unchanged.
std::string replaced(std::string s, std::string_view from, std::string_view to) {
  const std::size_t at = s.find(from);
  EXPECT_NE(std::string::npos, at) << from << " in " << s;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST_P(TablesTest, AnExportedTableEditedAndImportedWithASupersessionGivesTheExpectedRegister) {
  const std::string de = Create(createBody("DE", std::nullopt, "2024-01-01"));
  // The comma and the quotes in the city force the export to quote the field and double its
  // quotes.
  const std::string berlin = Create(createBody("DE", R"(Berlin, \"Mitte\")", "2024-01-01"));
  // Bytes that are not UTF-8 travel only in a form; the answers show them as U+FFFD.
  Response fr = Do(PostForm(kRates,
                            "country=FR&currency=EUR&full_day=30.00&partial_day_min8h=20.00"
                            "&arrival_day=20.00&departure_day=20.00&valid_from=2024-02-01"
                            "&source_regulation=D%E9cret%0Aligne+2"));
  ASSERT_EQ(201, fr.status) << fr.body;
  // The same cut as in Create, 8 characters in front and 2 behind; the assertion above makes sure
  // that the answer is a created rate.
  const std::string frRate = fr.body.substr(8, fr.body.size() - 10);
  // This rate takes PDR-4. Its range ended in 2020, so the export must leave it out and the import
  // must not touch it.
  const std::string old = Create(createBody("IT", std::nullopt, "2020-01-01", "2020-12-31"));

  Response exported = Do(Get(std::string(kTables) + "?active_only=true"));
  ASSERT_EQ(200, exported.status);
  EXPECT_EQ(std::optional<std::string>("text/csv; charset=utf-8"), exported.Field("Content-Type"));
  EXPECT_EQ(std::optional<std::string>("attachment; filename=\"per-diem-rates-active.csv\""),
            exported.Field("Content-Disposition"));
  const std::string csv = exported.body;
  // The file opens with the UTF-8 byte order mark, and has columns such as rate_id and created_by
  // that a create body here does not send; the import below takes them back as they are.
  ASSERT_TRUE(csv.starts_with(
      "\xEF\xBB\xBFrate_id,country,city,currency,full_day,partial_day_min8h,arrival_day,"
      "departure_day,valid_from,valid_to,source_regulation,created_by,created_at,"
      "rate_change_attestation_ref\r\nPDR-1,DE,,EUR,40.00,20.00,20.00,20.00,2024-01-01,,"
      "ARV 2025,"))
      << csv;
  EXPECT_NE(std::string::npos, csv.find(",\"Berlin, \"\"Mitte\"\"\",EUR,")) << csv;
  // The literal is split after \xBD because the c of "cret" is a hexadecimal digit and would be
  // read as part of the escape.
  EXPECT_NE(std::string::npos, csv.find(",\"D\xEF\xBF\xBD"
                                        "cret\nligne 2\","))
      << csv;
  EXPECT_EQ(std::string::npos, csv.find("PDR-4")) << "a retired rate in an active-only table";

  // The keeper raises Berlin's full day in a spreadsheet and imports from 2026 on.
  const std::string edited = replaced(csv, "Mitte\"\"\",EUR,40.00", "Mitte\"\"\",EUR,44.50");
  // The exported rows still say 2024 in valid_from; effective replaces that day in all three, and
  // the rates they supersede end on the day before, 2025-12-31.
  Response imported = Import("?effective=2026-01-01&supersede=true", edited);
  ASSERT_EQ(201, imported.status) << imported.body;

  // Turns an old rate's JSON into that of its successor. The first quote followed by a comma ends
  // the rate_id member, so everything up to there is swapped for the new id; then the 20
  // characters of the valid_from timestamp, 14 past the start of its key, are overwritten.
  auto renew = [](std::string rate, std::string_view id) {
    rate = replaced(rate, rate.substr(0, rate.find("\",") + 2),
                    "{\"rate_id\":\"" + std::string(id) + "\",");
    const std::size_t from = rate.find("\"valid_from\":\"") + 14;
    return rate.replace(from, 20, "2026-01-01T00:00:00Z");
  };
  // Four ids are in use, so the three rows take PDR-5 to PDR-7 in the order of the table.
  const std::string newDE = renew(de, "PDR-5");
  const std::string newBerlin =
      replaced(renew(berlin, "PDR-6"), "\"full_day\":\"40.00\"", "\"full_day\":\"44.50\"");
  const std::string newFR = replaced(renew(frRate, "PDR-7"), "D\\ufffdcret",
                                     "D\xEF\xBF\xBD"
                                     "cret");
  const std::string retiredDE = withValidTo(de, "2025-12-31T00:00:00Z");
  const std::string retiredBerlin = withValidTo(berlin, "2025-12-31T00:00:00Z");
  const std::string retiredFR = withValidTo(frRate, "2025-12-31T00:00:00Z");
  EXPECT_EQ(mask("{\"dry_run\":false,\"rates\":[" + newDE + "," + newBerlin + "," + newFR +
                 "],\"retired\":[" + retiredDE + "," + retiredBerlin + "," + retiredFR + "]}\n"),
            mask(imported.body));
  // The listing runs in the order of ids, which puts the untouched PDR-4 between the retired rates
  // and the new ones.
  EXPECT_EQ(mask("{\"filter\":{\"Country\":\"\",\"ActiveOnly\":false},\"rates\":[" + retiredDE +
                 "," + retiredBerlin + "," + retiredFR + "," + old + "," + newDE + "," + newBerlin +
                 "," + newFR + "]}\n"),
            mask(Listing()));

  // The same table again: every row now meets the rates it just made, and nothing changes.
  const std::string before = Listing();
  Response again = Import("?effective=2026-01-01&supersede=true", edited);
  EXPECT_EQ(409, again.status) << again.body;
  EXPECT_EQ(before, Listing());
}

TEST_P(TablesTest, ARefusedTableStoresNothingUsesNoIdAndNamesEveryRow) {
  Create(createBody("DE", std::nullopt, "2024-01-01"));
  const std::string before = Listing();

  std::string fiveHundred = kHeader;
  for (int i = 1; i <= 500; ++i)
    fiveHundred +=
        csvRow("AT", "City " + std::to_string(i), "2026-01-01", "", i == 500 ? "1.0" : "40.00");
  // A row that meets another range gives 409, a malformed one 400. In the table that meets itself,
  // rows 1 and 4 share the single day 2026-06-30 and both are named, while row 2 has another city
  // and row 3 begins in 2027. An empty `answer` leaves the body unchecked, as for the dry run.
  const struct {
    std::string name, query, table;
    int status;
    std::string answer;
  } cases[] = {
      {"the last row meets a stored rate", "",
       kHeader + csvRow("FR", "", "2026-01-01") + csvRow("FR", "Paris", "2026-01-01") +
           csvRow("DE", "", "2030-01-01"),
       409,
       "{\"error\":\"table: 1 of 3 rows refused; nothing stored\",\"rows\":[{\"error\":\"" +
           kOverlapText + "\",\"line\":4,\"row\":3}]}\n"},
      {"the 500th row has a bad amount", "", fiveHundred, 400,
       "{\"error\":\"table: 1 of 500 rows refused; nothing stored\",\"rows\":[{\"error\":"
       "\"full_day \\\"1.0\\\" must be a decimal string with two decimals (e.g. '28.00')\","
       "\"line\":501,\"row\":500}]}\n"},
      {"the table meets itself", "",
       kHeader + csvRow("FR", "", "2026-01-01", "2026-06-30") + csvRow("FR", "Nice", "2026-01-01") +
           csvRow("FR", "", "2027-01-01") + csvRow("FR", "", "2026-06-30", "2026-12-31"),
       409,
       "{\"error\":\"table: 2 of 4 rows refused; nothing stored\",\"rows\":[{\"error\":\"" +
           kOverlapText + "\",\"line\":2,\"row\":1},{\"error\":\"" + kOverlapText +
           "\",\"line\":5,\"row\":4}]}\n"},
      {"a dry run of a good table", "?dry_run=true", kHeader + csvRow("FR", "", "2026-01-01"), 200,
       ""},
      {"a day that is no day", "", kHeader + csvRow("FR", "", "2026-02-30"), 400,
       "{\"error\":\"table: 1 of 1 rows refused; nothing stored\",\"rows\":[{\"error\":"
       "\"valid_from: parsing time \\\"2026-02-30\\\": day out of range\",\"line\":2,"
       "\"row\":1}]}\n"},
      {"a column missing", "", "country,currency\r\nFR,EUR\r\n", 400,
       "{\"error\":\"table: no column \\\"full_day\\\"\"}\n"},
      {"broken CSV", "", kHeader + "FR,\"Pa\"ris\r\n", 400,
       "{\"error\":\"table: csv: line 2: text after the closing quote of a field\"}\n"},
      {"supersede without a day", "?supersede=true", kHeader + csvRow("FR", "", "2026-01-01"), 400,
       "{\"error\":\"supersede=true needs effective=YYYY-MM-DD\"}\n"},
      {"no rows", "", kHeader, 400, "{\"error\":\"table: no rows\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = Import(c.query, c.table);
    EXPECT_EQ(c.status, r.status) << r.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(c.answer, r.body);
    }
    // Checked after each case, so that a change is reported under the case that made it.
    EXPECT_EQ(before, Listing());
  }
  // No id was used up by any of them: the next rate is the second.
  const std::string next = Create(createBody("FR", std::nullopt, "2026-01-01"));
  EXPECT_TRUE(next.starts_with("{\"rate_id\":\"PDR-2\",")) << next;
}

TEST_P(TablesTest, AJSONArrayOfCreateBodiesImportsAsOneTable) {
  const std::string table = "[" + createBody("FR", std::nullopt, "2026-01-01") + ",\n " +
                            createBody("FR", "Paris", "2026-01-01") + "]";
  // The dry run goes first, on an empty register, so that its ids can be compared with those of
  // the real import. That comparison starts at "rates" because the dry_run member before it
  // differs.
  Response dry = Do(PostJSON(std::string(kTables) + "?dry_run=true", table));
  EXPECT_EQ(200, dry.status) << dry.body;
  EXPECT_EQ("{\"filter\":{\"Country\":\"\",\"ActiveOnly\":false},\"rates\":[]}\n", Listing());
  Response r = Do(PostJSON(kTables, table));
  EXPECT_EQ(201, r.status) << r.body;
  auto rates = ListedRates(Listing());
  ASSERT_TRUE(rates.has_value());
  ASSERT_EQ(2u, rates->size());
  EXPECT_EQ("Paris", Text((*rates)[1], "city"));
  // Both answers name the same ids: the dry run's are those the import then got.
  EXPECT_EQ(mask(dry.body.substr(dry.body.find("\"rates\""))),
            mask(r.body.substr(r.body.find("\"rates\""))));

  // The second element is a number, not an object. Row numbers count from 1, so it is row 2, and
  // the good IT row before it must not be stored either: the count stays at 2.
  Response bad = Do(PostJSON(kTables, "[" + createBody("IT", std::nullopt, "2026-01-01") + ",7]"));
  EXPECT_EQ(400, bad.status);
  EXPECT_NE(std::string::npos, bad.body.find("\"error\":\"decode body: ")) << bad.body;
  EXPECT_NE(std::string::npos, bad.body.find("\"row\":2}")) << bad.body;
  EXPECT_EQ(2u, ListedRates(Listing())->size());
}

TEST_P(TablesTest, TheNewRoutesAnswerBesideTheRateRoutes) {
  // The register is empty here, which is why PDR-1 gives 404. An empty `allow` means that the
  // Allow field is not checked. The trailing slash makes tables/ an unknown path, and
  // in-force/retire answers as a path that takes only POST.
  const struct {
    std::string request;
    int status;
    std::string allow;
  } cases[] = {
      {"PUT /admin/per-diem-rates/tables HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
       "Content-Length: 0\r\n\r\n",
       405, "GET, HEAD, POST"},
      {PostJSON("/admin/per-diem-rates/in-force", "{}"), 405, "GET, HEAD"},
      {Get("/admin/per-diem-rates/tables/"), 404, ""},
      {Get("/admin/per-diem-rates/in-force/retire"), 405, "POST"},
      {Get("/admin/per-diem-rates/PDR-1"), 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Response r = Do(c.request);
    EXPECT_EQ(c.status, r.status) << r.body;
    if (!c.allow.empty()) {
      EXPECT_EQ(std::optional(c.allow), r.Field("Allow"));
    }
  }
}

// Runs each TEST_P above once for every backend in kBackends, with BackendName supplying the
// suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Backends, TablesTest, kBackends, BackendName);

}  // namespace
}  // namespace tarvex::e2e
