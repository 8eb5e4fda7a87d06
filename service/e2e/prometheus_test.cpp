// A real Prometheus server scrapes tarvex's health listener on 127.0.0.1, and its query API
// reads back that the target is up and what tarvex counted.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "e2e/harness.h"

namespace tarvex::e2e {
namespace {

// Runs one tarvex process and one Prometheus server side by side and judges tarvex's metrics by
// what the server reports after scraping them. The helper class writes a config naming the health
// port, spawns the server, and on destruction ends it and deletes its directory. Requests go to
// the API port first, so the counter is already final when scraping begins. The test then polls
// the server's query API, all its waits sharing one deadline.
constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr auto kScrapedWithin = 40s;

// A Prometheus server of the test's own, in a directory of its own; stopped by its pid.
class Prometheus {
 public:
  // A failed mkdtemp returns early with `dir` empty and `pid` at -1, so Started() is false and the
  // destructor has nothing to undo.
  Prometheus(uint16_t listenPort, uint16_t target) : port(listenPort) {
    char d[] = "/tmp/tarvex-e2e-prometheus.XXXXXX";
    if (::mkdtemp(d) == nullptr) return;
    dir = d;
    // The temporary stream is closed at the end of this statement, so the config is complete on
    // disk before the server is spawned.
    std::ofstream(dir + "/prometheus.yml")
        << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        << "scrape_configs:\n  - job_name: tarvex\n    static_configs:\n"
        << "      - targets: ['127.0.0.1:" << target << "']\n";
    const std::vector<std::string> args = {
        kPrometheus,
        "--config.file=" + dir + "/prometheus.yml",
        "--storage.tsdb.path=" + dir + "/data",
        "--web.listen-address=127.0.0.1:" + std::to_string(port),
        "--log.level=warn",
    };
    // These pointers lead into the strings of `args`, which must stay alive and unchanged until
    // posix_spawn returns.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = dir + "/log";
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must follow the open action: stderr then shares the log's file offset, and neither stream
    // overwrites the other.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (::posix_spawn(&pid, kPrometheus, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Prometheus() {
    // Also keeps kill() from being called with -1, which would signal every process the user may
    // signal.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int s = 0;
      const auto until = Clock::now() + 10s;
      while (::waitpid(pid, &s, WNOHANG) == 0 && Clock::now() < until)
        std::this_thread::sleep_for(20ms);
      // If the loop already reaped the child, waitpid now returns -1 rather than 0, so SIGKILL
      // goes only to a server that outlasted the ten seconds.
      if (::waitpid(pid, &s, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &s, 0);
      }
    }
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  Prometheus(const Prometheus&) = delete;
  Prometheus& operator=(const Prometheus&) = delete;

  bool Started() const { return pid > 0; }

  std::string Log() const {
    std::ifstream in(dir + "/log");
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // The value of the one sample that the instant query `escaped` (URL-escaped) finds, or
  // nullopt while it finds none.
  std::optional<std::string> Query(std::string_view escaped) const {
    Response r = Exchange(port, Get("/api/v1/query?query=" + std::string(escaped)));
    if (r.status != 200) return std::nullopt;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(r.body, ec);
    if (ec || !v.is_object()) return std::nullopt;
    const auto* data = v.as_object().if_contains("data");
    if (data == nullptr || !data->is_object()) return std::nullopt;
    // An instant query yields an array of series. None or several both count as no answer, so a
    // query must select exactly one.
    const auto* result = data->as_object().if_contains("result");
    if (result == nullptr || !result->is_array() || result->as_array().size() != 1)
      return std::nullopt;
    const auto* value = result->as_array()[0].as_object().if_contains("value");
    if (value == nullptr || !value->is_array() || value->as_array().size() != 2)
      return std::nullopt;
    // A sample is a pair of timestamp and value, the value being a JSON string; hence callers
    // compare with "3", not a number.
    return std::string(value->as_array()[1].as_string());
  }

  // Queries until the answer is `want`, at most until `until`; the last answer.
  std::optional<std::string> WaitFor(std::string_view escaped, std::string_view want,
                                     Clock::time_point until) const {
    // Stays nullopt if the deadline has already passed on entry, as no query is sent then.
    std::optional<std::string> got;
    while (Clock::now() < until) {
      got = Query(escaped);
      if (got == want) break;
      std::this_thread::sleep_for(200ms);
    }
    return got;
  }

 private:
  uint16_t port;
  std::string dir;
  pid_t pid = -1;
};

TEST(PrometheusTest, ScrapesTarvexAndReadsItsCounts) {
  if (::access(kPrometheus, X_OK) != 0) GTEST_SKIP() << "no " << kPrometheus;
  const uint16_t api = FreePort(), health = FreePort(), prom = FreePort();
  Tarvex t({"-listen", LoopbackAddress(api), "-metrics", LoopbackAddress(health)});
  ASSERT_TRUE(t.WaitReady(api)) << t.Stderr();
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(404, Exchange(api, Get("/admin/per-diem-rates/PDR-7")).status);

  Prometheus p(prom, health);
  ASSERT_TRUE(p.Started());
  const auto until = Clock::now() + kScrapedWithin;
  EXPECT_EQ(std::optional<std::string>("1"), p.WaitFor("up%7Bjob%3D%22tarvex%22%7D", "1", until))
      << p.Log();
  // tarvex_http_requests_total{route="/admin/per-diem-rates/{rate_id}",code="404"}
  EXPECT_EQ(std::optional<std::string>("3"),
            p.WaitFor("tarvex_http_requests_total%7Broute%3D%22%2Fadmin%2Fper-diem-rates%2F%7B"
                      "rate_id%7D%22%2Ccode%3D%22404%22%7D",
                      "3", until))
      << p.Log();
  // tarvex_rates_stored{state="active"}: the store's census, scraped too.
  EXPECT_EQ(std::optional<std::string>("0"),
            p.WaitFor("tarvex_rates_stored%7Bstate%3D%22active%22%7D", "0", until))
      << p.Log();

  // `p` lives until the end of the scope, so tarvex has to exit with 0 while Prometheus is still
  // there to scrape it.
  t.Signal(SIGTERM);
  EXPECT_EQ(std::optional(0), t.ExitCode());
}

}  // namespace
}  // namespace tarvex::e2e
