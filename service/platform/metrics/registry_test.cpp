/*
 * Exercises the registry, the process metrics and the health and database reports through what
 * they tell: the scrape text, the readiness reason and the messages sent on. Each test builds its
 * own Registry, so metric names can recur between tests although the cells underneath are shared
 * by the process. Expected text is compared whole where order and format matter and by substring
 * elsewhere. Refusals abort the program, so they are tried in a child process, and one test hands
 * the text to an outside checker.
 */
#include "platform/metrics/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "platform/metrics/health.h"
#include "platform/metrics/process.h"

namespace tarvex::platform::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(RegistryTest, ExposesEachKindInTheTextFormat) {
  Registry r;
  Counter get = r.AddCounter("t_requests_total", "Requests.\nAll of them, C:\\.",
                             {{"route", "/a"}, {"code", "200"}});
  // Joins the family above, whose help stands; `ignored` must not show. The route value holds the
  // three characters a label value escapes.
  Counter odd =
      r.AddCounter("t_requests_total", "ignored", {{"route", "a\"b\\c\nd"}, {"code", "404"}});
  // Never counts and so is missing from the expected text.
  r.AddCounter("t_requests_total", "ignored", {{"route", "/never"}, {"code", "500"}}, true);
  Gauge level = r.AddGauge("t_open", "Open ones.");
  Histogram took = r.AddHistogram("t_seconds", "Time taken.", {1000, 5000}, 1e6, {{"route", "/a"}});
  r.AddGaugeFunc("t_read", "Read at scrape.", {{"k", "v"}}, [] { return 2.5; });
  r.AddGaugeFunc("t_unknown", "Cannot be read.", {}, [] { return NAN; });

  get.Add(3);
  odd.Add();
  level.Inc();
  // 1 - 3 = -2, through a cell sum that wraps below zero.
  level.Add(-3);
  took.Observe(1000);  // on the bound: its bucket
  // Above 1000, so the second bucket; 9000 passes both bounds and counts only under +Inf. The sum
  // is 11001 / 1e6 = 0.011001.
  took.Observe(1001);
  took.Observe(9000);

  // Comparing the whole text also fixes the order of families, series and labels.
  EXPECT_EQ(
      "# HELP t_requests_total Requests.\\nAll of them, C:\\\\.\n"
      "# TYPE t_requests_total counter\n"
      "t_requests_total{route=\"/a\",code=\"200\"} 3\n"
      "t_requests_total{route=\"a\\\"b\\\\c\\nd\",code=\"404\"} 1\n"
      "# HELP t_open Open ones.\n"
      "# TYPE t_open gauge\n"
      "t_open -2\n"
      "# HELP t_seconds Time taken.\n"
      "# TYPE t_seconds histogram\n"
      "t_seconds_bucket{route=\"/a\",le=\"0.001\"} 1\n"
      "t_seconds_bucket{route=\"/a\",le=\"0.005\"} 2\n"
      "t_seconds_bucket{route=\"/a\",le=\"+Inf\"} 3\n"
      "t_seconds_sum{route=\"/a\"} 0.011001\n"
      "t_seconds_count{route=\"/a\"} 3\n"
      "# HELP t_read Read at scrape.\n"
      "# TYPE t_read gauge\n"
      "t_read{k=\"v\"} 2.5\n"
      "# HELP t_unknown Cannot be read.\n"
      "# TYPE t_unknown gauge\n"
      "t_unknown NaN\n",
      r.Expose());
}

TEST(RegistryTest, AHiddenSeriesAppearsOnceItCounts) {
  Registry r;
  Counter c = r.AddCounter("t_total", "T.", {{"code", "418"}}, true);
  // The brace matters: the HELP and TYPE lines name `t_total` even while the series is hidden.
  EXPECT_THAT(r.Expose(), Not(HasSubstr("t_total{")));
  c.Add();
  EXPECT_THAT(r.Expose(), HasSubstr("t_total{code=\"418\"} 1\n"));
}

// A count that cannot be taken at a scrape (the database away) shows no series rather than a
// stale or made-up value; the next scrape that has it shows it again.
TEST(RegistryTest, AnOptionalGaugeWithoutAValueIsLeftOut) {
  Registry r;
  std::optional<double> stored;
  // Captured by reference, so that setting `stored` later changes the next scrape.
  r.AddOptionalGaugeFunc("t_stored", "Stored.", {{"state", "active"}}, [&] { return stored; });
  r.AddGaugeFunc("t_after", "After.", {}, [] { return 1; });
  EXPECT_EQ(
      "# HELP t_stored Stored.\n# TYPE t_stored gauge\n"
      "# HELP t_after After.\n# TYPE t_after gauge\nt_after 1\n",
      r.Expose());
  stored = 7;
  // Running the match on into the next HELP line shows that nothing else follows in this family.
  EXPECT_THAT(r.Expose(), HasSubstr("\nt_stored{state=\"active\"} 7\n# HELP t_after"));
}

// Two registries in one process count apart, though their cells share the threads' chunks.
TEST(RegistryTest, RegistriesCountApart) {
  // The same name twice is no fault here, since add() looks for duplicates within one registry;
  // the cells differ because both draw on one allocator.
  Registry a, b;
  Counter ca = a.AddCounter("t_total", "T.");
  Counter cb = b.AddCounter("t_total", "T.");
  ca.Add(2);
  cb.Add(5);
  EXPECT_THAT(a.Expose(), HasSubstr("t_total 2\n"));
  EXPECT_THAT(b.Expose(), HasSubstr("t_total 5\n"));
}

// Each case's `what` is a pattern looked for in the dying process's standard error, so it also
// proves which check fired, not just that one did.
TEST(RegistryDeathTest, RefusesWhatPrometheusWouldNotRead) {
  const struct {
    const char* what;
    void (*add)(Registry&);
  } cases[] = {
      {"invalid metric name", [](Registry& r) { r.AddCounter("2xx_total", "T."); }},
      {"invalid metric name", [](Registry& r) { r.AddCounter("t-total", "T."); }},
      {"invalid label name", [](Registry& r) { r.AddCounter("t_total", "T.", {{"a-b", "v"}}); }},
      {"invalid label name", [](Registry& r) { r.AddCounter("t_total", "T.", {{"__x", "v"}}); }},
      {"invalid label name",
       [](Registry& r) { r.AddHistogram("t_seconds", "T.", {1}, 1, {{"le", "1"}}); }},
      {"of two kinds",
       [](Registry& r) {
         r.AddCounter("t_x", "T.");
         // Its label names differ as well, but the kind is checked first.
         r.AddGauge("t_x", "T.", {{"a", "b"}});
       }},
      {"other label names",
       [](Registry& r) {
         r.AddCounter("t_x", "T.", {{"a", "1"}});
         r.AddCounter("t_x", "T.", {{"b", "1"}});
       }},
      {"made twice",
       [](Registry& r) {
         r.AddCounter("t_x", "T.", {{"a", "1"}});
         r.AddCounter("t_x", "T.", {{"a", "1"}});
       }},
      {"bounds", [](Registry& r) { r.AddHistogram("t_seconds", "T.", {5, 5}, 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The registry is made inside the statement, so both it and the abort belong to the child
    // process.
    EXPECT_DEATH(
        {
          Registry r;
          c.add(r);
        },
        c.what);
  }
}

TEST(ProcessMetricsTest, ReadsTheProcess) {
  Registry r;
  AddProcessMetrics(r);
  const std::string text = r.Expose();
  // The trailing space ends the name, and the newline put before it in the search skips the HELP
  // and TYPE lines.
  for (const char* name : {"process_cpu_seconds_total ", "process_resident_memory_bytes ",
                           "process_virtual_memory_bytes ", "process_open_fds ", "process_max_fds ",
                           "process_threads ", "process_start_time_seconds "}) {
    SCOPED_TRACE(name);
    std::size_t at = text.find(std::string("\n") + name);
    ASSERT_NE(std::string::npos, at);
    const double v = std::strtod(text.c_str() + at + 1 + std::string_view(name).size(), nullptr);
    // NaN, the mark of a failed read, fails here; so would an unlimited file limit, exposed as
    // +Inf.
    EXPECT_TRUE(std::isfinite(v) && v > 0) << v;
  }
  // Started in the last day, not at the epoch or in the future.
  const double start = [&] {
    std::size_t at = text.find("\nprocess_start_time_seconds ");
    // 28 is the length of the searched text with its newline and space.
    return std::strtod(text.c_str() + at + 28, nullptr);
  }();
  const double now = static_cast<double>(std::time(nullptr));
  // One second of slack, as both the boot time and `now` are whole seconds.
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 86400);
}

// Prometheus' own checker reads what a registry like the service's exposes.
TEST(ExpositionTest, PromtoolChecksIt) {
  const std::string promtool = PROMTOOL;
  // CMake gives a program it did not find a value ending in NOTFOUND.
  if (promtool.empty() || promtool.ends_with("NOTFOUND")) GTEST_SKIP() << "no promtool";
  Registry r;
  AddProcessMetrics(r);
  Counter c = r.AddCounter(
      "tarvex_http_requests_total", "Requests answered.",
      {{"route", "/admin/per-diem-rates/{rate_id}"}, {"method", "GET"}, {"code", "200"}});
  c.Add(7);
  r.AddCounter("tarvex_http_requests_total", "Requests answered.",
               {{"route", "/x"}, {"method", "POST"}, {"code", "500"}}, true);
  Histogram h = r.AddHistogram("tarvex_http_request_duration_seconds", "Time to answer.",
                               DurationBounds(), 1e9, {{"route", "/admin/per-diem-rates/"}});
  h.Observe(120'000);
  r.AddGaugeFunc("tarvex_build_info", "Version and store of this build.",
                 {{"version", "0.1.0"}, {"store", "memory"}}, [] { return 1; });
  Health health;
  DatabaseReport report;
  report.Connect(r, health, nullptr);
  report.StatementFinished(std::chrono::milliseconds(3));

  // mkstemp writes the chosen name into the array, so it must be writable.
  char path[] = "/tmp/tarvex-metrics.XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = r.Expose();
  ASSERT_EQ(static_cast<ssize_t>(text.size()), ::write(fd, text.data(), text.size()));
  ::close(fd);
  const std::string cmd = promtool + " check metrics <" + path + " >" + path + ".out 2>&1";
  const int status = std::system(cmd.c_str());
  std::ifstream said(std::string(path) + ".out");
  const std::string out((std::istreambuf_iterator<char>(said)), {});
  ::unlink(path);
  ::unlink((std::string(path) + ".out").c_str());
  // system() returns a wait status, so a normal exit is checked before its code is taken.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out << "\n" << text;
  // Any remark fails the test, even one that leaves the exit status at 0.
  EXPECT_EQ("", out) << text;
}

TEST(HealthTest, ReadyOnlyWhileListeningAndNotStopping) {
  Health h;
  EXPECT_EQ("starting", h.NotReady());
  h.Listening();
  EXPECT_EQ("", h.NotReady());
  h.Stopping();
  EXPECT_EQ("shutting down", h.NotReady());

  Health failed;
  failed.ServingFailed("listen tcp :1: bind: permission denied");
  EXPECT_EQ("serving failed: listen tcp :1: bind: permission denied", failed.NotReady());
}

TEST(HealthTest, WithADatabaseNeedsARecentAnswer) {
  Health h;
  // The 50 ms window is short so that the sleep below can outlast it; the checks between an answer
  // and the sleep must finish within it.
  h.ExpectDatabase(std::chrono::milliseconds(50));
  h.Listening();
  EXPECT_EQ("database has not answered", h.NotReady());
  h.DatabaseAnswered();
  EXPECT_EQ("", h.NotReady());
  EXPECT_FALSE(h.DatabaseStale());
  h.DatabaseFailed("connection refused");
  // A failure shows at once, though the last answer is still within the window.
  EXPECT_EQ("database unavailable: connection refused", h.NotReady());
  h.DatabaseAnswered();
  EXPECT_EQ("", h.NotReady());
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_TRUE(h.DatabaseStale());
  // An answer too old gives the same reason as none at all.
  EXPECT_EQ("database has not answered", h.NotReady());
}

TEST(DatabaseReportTest, CountsTransitionsAndTellsTheManager) {
  Registry r;
  Health h;
  h.ExpectDatabase(std::chrono::seconds(5));
  h.Listening();
  std::vector<std::string> said;
  DatabaseReport report;
  report.Connect(r, h, [&](std::string_view s) { said.emplace_back(s); });
  report.Unavailable("could not connect");
  EXPECT_EQ("database unavailable: could not connect", h.NotReady());
  report.Available();
  EXPECT_EQ("", h.NotReady());
  report.Unavailable("could not connect");
  // Counted below but not told to the manager: four reports, three messages.
  report.OutcomeUnknown();
  report.inUse.Inc();
  EXPECT_EQ((std::vector<std::string>{"database unavailable", "serving", "database unavailable"}),
            said);
  const std::string text = r.Expose();
  EXPECT_THAT(text, HasSubstr("\ntarvex_db_unavailable_total 2\n"));
  EXPECT_THAT(text, HasSubstr("\ntarvex_db_outcome_unknown_writes_total 1\n"));
  EXPECT_THAT(text, HasSubstr("\ntarvex_db_pool_connections{state=\"in_use\"} 1\n"));
}

}  // namespace
}  // namespace tarvex::platform::metrics
