// While the database is away, a refused request is told when the backend tries it next, in
// whole seconds (Retry-After), not a fixed second: a client that waits that long finds the
// database again if it is back by then. The endpoints are run in this process on a PostgreSQL
// store whose pool waits seconds between its attempts.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "e2e/backends.h"
#include "e2e/harness.h"
#include "httpapi/rates.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "store/pg/store.h"
#include "testing/pg/cluster.h"

namespace tarvex::e2e {
namespace {

// How long the pool waits between its attempts while the database is away.
constexpr auto kNextTry = 4s;

struct retryAfterAnswer {
  int status = 0;
  std::string retryAfter;
  std::string body;
};

class PostgreSQLRetryAfterTest : public ::testing::Test {
 protected:
  PostgreSQLRetryAfterTest() {
    store::pg::Options o;
    o.conninfo = Cluster().NewDatabase();
    o.connectTimeout = 2s;
    o.firstRetry = kNextTry;
    o.maxRetry = kNextTry;
    db = std::make_shared<store::pg::Store>(std::move(o));
    deps.Store = db;
    deps.Now = platform::WallClock;
  }
  ~PostgreSQLRetryAfterTest() override { db.reset(); }

  using Endpoint = platform::Task<void> (httpapi::Dependencies::*)(
      platform::http::ResponseWriter&, const platform::http::Request&) const;
  retryAfterAnswer serve(Endpoint endpoint, std::string method, std::string target,
                         std::string body = "") {
    platform::http::Message m;
    m.method = std::move(method);
    m.target = target;
    const std::size_t q = target.find('?');
    m.path = target.substr(0, q);
    if (q != std::string::npos) m.rawQuery = target.substr(q + 1);
    if (!body.empty()) m.header.Add("Content-Type", "application/json");
    m.body = std::move(body);
    platform::http::Request r(m, httpapi::WithPrincipal(platform::Context(), "alice"));
    r.SetPathValue("rate_id", "PDR-1");
    platform::http::ResponseWriter w;
    runner.Run((deps.*endpoint)(w, r));
    return {w.statusCode(), std::string(w.header().Get("Retry-After").value_or("")),
            std::string(w.bodyBytes())};
  }

  platform::pg::TaskRunner runner;
  std::shared_ptr<store::pg::Store> db;
  httpapi::Dependencies deps;
};

TEST_F(PostgreSQLRetryAfterTest, A503SaysWhenTheDatabaseIsTriedNext) {
  ASSERT_EQ(404, serve(&httpapi::Dependencies::Get, "GET", "/admin/per-diem-rates/PDR-1").status);
  Cluster().Stop();
  struct Case {
    const char* name;
    Endpoint endpoint;
    std::string method, target, body;
  } cases[] = {
      {"get", &httpapi::Dependencies::Get, "GET", "/admin/per-diem-rates/PDR-1", ""},
      {"list", &httpapi::Dependencies::List, "GET", "/admin/per-diem-rates/", ""},
      {"create", &httpapi::Dependencies::Create, "POST", "/admin/per-diem-rates/",
       R"({"country":"DE","currency":"EUR","full_day":"28.00","partial_day_min8h":"14.00",)"
       R"("arrival_day":"14.00","departure_day":"14.00","valid_from":"2024-01-01T00:00:00Z",)"
       R"("source_regulation":"BRKG"})"},
      {"retire", &httpapi::Dependencies::Retire, "POST", "/admin/per-diem-rates/PDR-1/retire",
       R"({"valid_to":"2030-12-31"})"},
      {"in force", &httpapi::Dependencies::InForce, "GET",
       "/admin/per-diem-rates/in-force?country=DE&on=2024-06-01", ""},
      {"table", &httpapi::Dependencies::ExportTable, "GET", "/admin/per-diem-rates/tables", ""},
  };
  // The pool's next attempt lies `kNextTry` after the first failure, which came after `began`:
  // an answer at `t` is due at least the seconds from `t` to `began + kNextTry`, rounded up.
  const auto began = Clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const retryAfterAnswer a = serve(c.endpoint, c.method, c.target, c.body);
    const auto at = Clock::now();
    EXPECT_EQ(503, a.status) << a.body;
    EXPECT_NE(std::string::npos, a.body.find("per_diem_rate: database unavailable: ")) << a.body;
    const auto least =
        std::max<long>(1, std::chrono::ceil<std::chrono::seconds>(began + kNextTry - at).count());
    const long said = a.retryAfter.empty() ? 0 : std::stol(a.retryAfter);
    EXPECT_LE(least, said) << "Retry-After: " << a.retryAfter;
    EXPECT_LE(said, std::chrono::ceil<std::chrono::seconds>(kNextTry).count());
  }

  Cluster().Start();
  int status = 0;
  for (const auto until = Clock::now() + 3 * kNextTry; status != 404 && Clock::now() < until;
       std::this_thread::sleep_for(100ms))
    status = serve(&httpapi::Dependencies::Get, "GET", "/admin/per-diem-rates/PDR-1").status;
  EXPECT_EQ(404, status);
}

// What an error carries is what a client is told: whole seconds, rounded up, from one to a
// minute; an error that carries nothing says one second.
TEST(RetryAfterOfAnError, IsTheWaitRoundedUpToWholeSecondsFromOneToAMinute) {
  struct Case {
    std::chrono::nanoseconds after;
    long seconds;
  } cases[] = {{0s, 1},     {-3s, 1},  {1ns, 1},  {1s, 1},  {1s + 1ns, 2},
               {2500ms, 3}, {60s, 60}, {61s, 60}, {24h, 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after.count());
    const platform::Error err = store::TemporarilyUnavailable("per_diem_rate: away", c.after);
    EXPECT_EQ("per_diem_rate: away", err.text());
    EXPECT_TRUE(Is(err, store::ErrTemporarilyUnavailable));
    EXPECT_EQ(c.seconds, store::RetryAfter(err).count());
    EXPECT_EQ(c.seconds, store::RetryAfter(Wrap("list: ", err)).count());
  }
  EXPECT_EQ(1, store::RetryAfter(Wrap("x", store::ErrTemporarilyUnavailable)).count());
  EXPECT_EQ(1, store::RetryAfter(platform::Error::New("other")).count());
}

}  // namespace
}  // namespace tarvex::e2e
