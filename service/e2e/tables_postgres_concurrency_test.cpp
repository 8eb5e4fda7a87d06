// A table imported on one tarvex while clients create rates on another, both on one PostgreSQL
// database: the ids stay PDR-1..PDR-n without a gap, the table's rows hold one block of
// consecutive ids, no two ranges of one key overlap, and the history holds each create and
// retire of the table under its caller.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/backends.h"
#include "e2e/harness.h"
#include "e2e/load_helpers.h"

namespace tarvex::e2e {
namespace {

std::string body(std::string_view country, std::string_view city, std::string_view from,
                 std::string_view to = "") {
  return "{\"country\":\"" + std::string(country) + "\",\"city\":\"" + std::string(city) +
         "\",\"currency\":\"EUR\",\"full_day\":\"40.00\",\"partial_day_min8h\":\"20.00\","
         "\"arrival_day\":\"20.00\",\"departure_day\":\"20.00\",\"valid_from\":\"" +
         std::string(from) + "T00:00:00Z\"," +
         (to.empty() ? "" : "\"valid_to\":\"" + std::string(to) + "T00:00:00Z\",") +
         "\"source_regulation\":\"r\"}";
}

TEST(PostgreSQLTablesTest, ATableImportedWhileOthersCreateKeepsIdsGaplessAndRangesApart) {
  std::string conninfo;
  const std::vector<std::string> store = FreshRegister(Backend::PostgreSQL, &conninfo);
  std::optional<Tarvex> importer, creator;
  uint16_t importPort = 0, createPort = 0;
  ASSERT_TRUE(StartTarvex(importer, importPort, store));
  ASSERT_TRUE(StartTarvex(creator, createPort, store));

  // Open-ended rates of the table's keys, which the table supersedes from 2031 on.
  constexpr int kRows = 2000;
  for (int i = 0; i < 20; ++i) {
    Response r = Exchange(createPort, PostJSON("/admin/per-diem-rates/",
                                               body("DE", "C" + std::to_string(i), "2030-01-01")));
    ASSERT_EQ(201, r.status) << r.body;
  }
  std::string table =
      "country,city,currency,full_day,partial_day_min8h,arrival_day,"
      "departure_day,source_regulation\r\n";
  for (int i = 0; i < kRows; ++i)
    table += "DE,C" + std::to_string(i) + ",EUR,41.00,21.00,21.00,21.00,ARV 2031\r\n";

  // Creators on the other process: keys of their own, and keys of the table with a year that
  // ends before the table's and the superseded rates' ranges begin.
  std::atomic<bool> done = false;
  std::atomic<int> created = 0;
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 200 && !done; ++i) {
        const std::string city = i % 2 == 0 ? "W" + std::to_string(w) + "-" + std::to_string(i)
                                            : "C" + std::to_string(w * 200 + i);
        const bool own = i % 2 == 0;
        Response r = Exchange(
            createPort,
            PostJSON("/admin/per-diem-rates/", own ? body("DE", city, "2032-01-01")
                                                   : body("DE", city, "2029-01-01", "2029-12-31")));
        if (r.status == 201) ++created;
        EXPECT_EQ(201, r.status) << r.body;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Response imported = Exchange(
      importPort,
      Post("/admin/per-diem-rates/tables?effective=2031-01-01&supersede=true", "text/csv", table));
  done = true;
  for (auto& t : writers) t.join();
  ASSERT_EQ(201, imported.status) << imported.body.substr(0, 300);

  const std::string counts = platform::pg::TestCluster::Query(
      conninfo,
      "SELECT count(*) || ' ' || max(seq) || ' ' || count(DISTINCT seq) FROM per_diem_rates");
  std::size_t n = 0, highest = 0, distinct = 0;
  ASSERT_EQ(3, std::sscanf(counts.c_str(), "%zu %zu %zu", &n, &highest, &distinct)) << counts;
  EXPECT_EQ(n, highest) << "the ids have a gap";
  EXPECT_EQ(n, distinct);
  auto rates = AllRates(importPort);
  ASSERT_TRUE(rates.has_value());
  ExpectNoOverlapPerKey(*rates);

  const std::string blocks = platform::pg::TestCluster::Query(
      conninfo,
      "SELECT count(*) || ' ' || coalesce(max(seq) - min(seq) + 1, 0) FROM per_diem_rates "
      "WHERE source_regulation = 'ARV 2031'::bytea");
  std::size_t rows = 0, span = 0;
  ASSERT_EQ(2, std::sscanf(blocks.c_str(), "%zu %zu", &rows, &span)) << blocks;
  EXPECT_EQ(std::size_t{kRows}, rows);
  EXPECT_EQ(rows, span) << "the table's ids are not one block";
  const std::string history = platform::pg::TestCluster::Query(
      conninfo,
      "SELECT count(*) FILTER (WHERE action = 'create') || ' ' || "
      "count(*) FILTER (WHERE action = 'retire') || ' ' || count(DISTINCT principal) "
      "FROM per_diem_rate_history WHERE action = 'retire' OR rate_id IN "
      "(SELECT 'PDR-' || seq FROM per_diem_rates WHERE source_regulation = 'ARV 2031'::bytea)");
  std::size_t creates = 0, retires = 0, principals = 0;
  ASSERT_EQ(3, std::sscanf(history.c_str(), "%zu %zu %zu", &creates, &retires, &principals))
      << history;
  EXPECT_EQ(std::size_t{kRows}, creates);
  EXPECT_EQ(20u, retires) << "one for each superseded rate";
  EXPECT_EQ(1u, principals) << "each change under the caller's name";
  EXPECT_GT(created.load(), 0);
  for (auto* t : {&importer, &creator}) {
    (*t)->Signal(SIGTERM);
    EXPECT_EQ(std::optional(0), (*t)->ExitCode());
  }
}

}  // namespace
}  // namespace tarvex::e2e
