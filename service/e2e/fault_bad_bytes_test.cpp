// Bytes that are not UTF-8, and NUL bytes, in every part of a request: method, path, query,
// version, header names and values, Content-Type, JSON keys and values, form fields, rate ids.
// Each request is answered (or refused by the server with 400) as the service's rules say, the
// server keeps serving a kept-alive neighbour throughout, and only what was answered 201 is
// stored.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/load_helpers.h"

namespace tarvex::e2e {
namespace {

using namespace std::string_literals;

// A create body for `country` whose `field` is replaced by the raw JSON text `value`
// (a new member when the rate has no such field).
std::string rateWith(std::string_view country, std::string_view field, std::string_view value) {
  std::vector<std::pair<std::string, std::string>> members = {
      {"country", "\"" + std::string(country) + "\""},
      {"currency", "\"EUR\""},
      {"full_day", "\"28.00\""},
      {"partial_day_min8h", "\"14.00\""},
      {"arrival_day", "\"14.00\""},
      {"departure_day", "\"14.00\""},
      {"valid_from", "\"2024-01-01T00:00:00Z\""},
      {"source_regulation", "\"R\""},
  };
  bool replaced = false;
  for (auto& [k, v] : members)
    if (k == field) {
      v = value;
      replaced = true;
    }
  if (!replaced) members.emplace_back(field, value);
  std::string body = "{";
  for (const auto& [k, v] : members) body += (body.size() > 1 ? "," : "") + ("\"" + k + "\":" + v);
  return body + "}";
}

std::string formWith(std::string_view country, std::string_view extra,
                     std::string_view regulation = "R") {
  return "country=" + std::string(country) +
         "&currency=EUR&full_day=28.00&partial_day_min8h=14.00&arrival_day=14.00"
         "&departure_day=14.00&valid_from=2024-01-01&source_regulation=" +
         std::string(regulation) + std::string(extra);
}

std::string json(std::string_view body) {
  return Request("POST", kRatesPath, true, "application/json", body);
}
std::string form(std::string_view body) {
  return Request("POST", kRatesPath, true, "application/x-www-form-urlencoded", body);
}
std::string raw(std::string_view head) { return std::string(head) + "\r\n\r\n"; }

struct BadBytesCase {
  const char* name;
  std::string request;
  int status;                  // the answer's status
  std::string bodyStart = "";  // how the answer's body begins, when it matters
};

// Countries AA, AB, ... keep the accepted rates apart, so that none overlaps another.
std::vector<BadBytesCase> cases() {
  const std::string ffDate =
      "\"2024-01-01\xff"
      "00:00:00Z\"";
  return {
      // The request line and the header: the server refuses what HTTP does not allow.
      {"NUL in the method", raw("G\0ET /admin/per-diem-rates/ HTTP/1.1\r\nHost: localhost"s), 400},
      {"0xFF in the method", raw("GE\xffT /admin/per-diem-rates/ HTTP/1.1\r\nHost: localhost"),
       400},
      {"NUL in the path", raw("GET /admin/per-diem-rates/\0 HTTP/1.1\r\nHost: localhost"s), 400},
      {"0xFF in the version", raw("GET /admin/per-diem-rates/ HTTP/1.\xff\r\nHost: localhost"),
       400},
      {"NUL in a header name",
       raw("GET /admin/per-diem-rates/ HTTP/1.1\r\nHost: localhost\r\nX-\0: a"s), 400},
      {"0xFF in a header name",
       raw("GET /admin/per-diem-rates/ HTTP/1.1\r\nHost: localhost\r\nX-\xff: a"), 400},
      {"NUL in a header value",
       raw("GET /admin/per-diem-rates/ HTTP/1.1\r\nHost: localhost\r\nX-A: a\0b"s), 400},
      {"NUL in Content-Type",
       Request("POST", kRatesPath, true, "application/json\0"s,
               rateWith("AA", "country", "\"AA\"")),
       400},
      // What HTTP allows reaches the service, which answers by its own rules.
      {"0xFF in a header value",
       raw("GET /admin/per-diem-rates/ HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nX-A: "
           "\xff"),
       200},
      {"0xFF in Host",  // a host name's bytes outside ASCII come escaped
       raw("GET /admin/per-diem-rates/ HTTP/1.1\r\nHost: \xff\r\nConnection: close"), 400},
      {"0xFF in a rate id", Request("GET", "/admin/per-diem-rates/\xff", true), 404,
       "{\"error\":\"per_diem_rate: not found\"}"},
      {"escaped NUL in a rate id", Request("GET", "/admin/per-diem-rates/%00", true), 404},
      {"0xFF in the rate id to retire",
       Request("POST", "/admin/per-diem-rates/%FF/retire", true, "application/json",
               "{\"valid_to\":\"2024-12-31\"}"),
       404},
      {"0xFF in the query", Request("GET", "/admin/per-diem-rates/?country=\xff", true), 200,
       "{\"filter\":{\"Country\":\"\\ufffd\""},
      {"escaped 0xFF and NUL in the query",
       Request("GET", "/admin/per-diem-rates/?country=%FF%00", true), 200,
       "{\"filter\":{\"Country\":\"\\ufffd\\u0000\""},
      {"0xFF after application/json in Content-Type",
       Request("POST", kRatesPath, true, "application/json\xff",
               rateWith("AB", "country", "\"AB\"")),
       201},
      {"0xFF in the JSON country", json(rateWith("D\xff", "country", "\"D\xff\"")), 400,
       "{\"error\":\"country \\\"D\xef\xbf\xbd\\\" must be"},
      {"escaped NUL in the JSON country", json(rateWith("DE", "country", "\"D\\u0000\"")), 400,
       "{\"error\":\"country \\\"D\\\\x00\\\" must be"},
      {"raw NUL in a JSON string", json(rateWith("AC", "source_regulation", "\"R\0\""s)), 400,
       "{\"error\":\"decode body: "},
      {"0xFF in a JSON key", json(rateWith("AD", "sou\xffrce_regulation", "\"S\"")), 201},
      {"escaped NUL in a JSON key", json(rateWith("AE", "x\\u0000", "\"S\"")), 201},
      {"0xFF in the JSON city", json(rateWith("AF", "city", "\"\xff\"")), 201},
      {"escaped NUL in the JSON regulation",
       json(rateWith("AG", "source_regulation", "\"R\\u0000\"")), 201},
      {"0xFF in the JSON currency", json(rateWith("AH", "currency", "\"EU\xff\"")), 400,
       "{\"error\":\"currency "},
      {"0xFF in a JSON amount", json(rateWith("AI", "full_day", "\"28.0\xff\"")), 400,
       "{\"error\":\"full_day "},
      {"0xFF in a JSON date", json(rateWith("AJ", "valid_from", ffDate)), 400,
       "{\"error\":\"decode body: "},
      {"escaped 0xFF in the form country", form(formWith("D%FF", "")), 400,
       "{\"error\":\"country \\\"D\\\\xff\\\" must be"},
      {"raw NUL in the form country", form(formWith("DE\0"s, "")), 400, "{\"error\":\"country "},
      {"escaped 0xFF in the form city", form(formWith("AK", "&city=%FF")), 201},
      {"escaped NUL in the form regulation", form(formWith("AL", "", "R%00")), 201},
      {"0xFF in a form name", form(formWith("AM", "&\xff=1")), 201},
      {"escaped 0xFF in a form date", form(formWith("AN", "&valid_to=2024-12-3%FF")), 400,
       "{\"error\":\"valid_to: "},
  };
}

TEST(BadBytesTest, EveryFieldIsAnsweredOrRefusedAndOnlyCreationsAreStored) {
  uint16_t port = 0;
  std::optional<Tarvex> t;
  ASSERT_TRUE(StartTarvex(t, port)) << (t ? t->Stderr() : "");
  Client neighbour(port);

  std::set<std::string> created;
  for (const BadBytesCase& c : cases()) {
    SCOPED_TRACE(c.name);
    Response r = Exchange(port, c.request);
    EXPECT_EQ(c.status, r.status) << r.raw;
    EXPECT_EQ(0u, r.body.find(c.bodyStart)) << r.body;
    if (r.status == 201) {
      boost::system::error_code ec;
      auto v = boost::json::parse(r.body, ec);
      ASSERT_FALSE(ec) << r.body;
      created.insert(Text(v.as_object().at("rate"), "rate_id"));
    }
    auto n = neighbour.Do(Request("GET", kRatesPath, false), kAnswerWithin);
    ASSERT_TRUE(n) << neighbour.failure();
    EXPECT_EQ(200, n->status);
  }

  auto stored = AllRates(port);
  ASSERT_TRUE(stored);
  std::set<std::string> ids;
  for (const auto& rate : *stored) ids.insert(Text(rate, "rate_id"));
  EXPECT_EQ(created, ids);

  t->Signal(SIGTERM);
  EXPECT_EQ(std::optional(0), t->ExitCode()) << t->Stderr();
}

}  // namespace
}  // namespace tarvex::e2e
