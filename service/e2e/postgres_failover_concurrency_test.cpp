// A failover under writers: tarvex on a primary with a synchronous standby, reached through a
// connection string that names both (target_session_attrs=read-write). The standby is promoted
// and the old primary stopped while writers run. Afterwards the new primary must hold every
// rate answered 201, under the id and with the values answered; no id may be answered twice;
// and writes must come back without restarting tarvex.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/load_helpers.h"
#include "testing/pg/cluster.h"

namespace tarvex::e2e {
namespace {

// One answer to a create: the marker its body carried, and when it came.
struct FailoverAnswer {
  std::string marker;
  int status = 0;
  std::string body;
  Clock::time_point at;
};

std::optional<boost::json::value> createdRate(const std::string& body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("rate")) return std::nullopt;
  return v.as_object().at("rate");
}

// The stored rates of `conninfo` by their regulation text (each request's own marker): their ids.
std::map<std::string, std::string> idsByMarker(const std::string& conninfo) {
  const std::string all = platform::pg::TestCluster::Query(
      conninfo,
      "SELECT string_agg(convert_from(source_regulation, 'UTF8') || '=PDR-' || seq, ',') "
      "FROM per_diem_rates");
  std::map<std::string, std::string> out;
  std::size_t from = 0;
  while (from < all.size()) {
    std::size_t comma = all.find(',', from);
    if (comma == std::string::npos) comma = all.size();
    const std::string pair = all.substr(from, comma - from);
    const std::size_t eq = pair.find('=');
    out[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
    from = comma + 1;
  }
  return out;
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

TEST(PostgreSQLFailoverTest, PromotingTheSynchronousStandbyLosesNoAcknowledgedRate) {
  constexpr int kWriters = 4;
  constexpr auto kBefore = 1500ms;  // writing before the failover
  constexpr auto kAfter = 1s;       // writing on once writes have resumed
  constexpr auto kResumeBound = 20s;
  platform::pg::TestReplicatedCluster pair;
  const std::string db = pair.NewDatabase();
  std::optional<Tarvex> tarvex;
  uint16_t port = 0;
  ASSERT_TRUE(
      StartTarvex(tarvex, port, {"-store", "postgres", "-postgres", pair.FailoverConninfo(db)}))
      << (tarvex ? tarvex->Stderr() : "");

  std::mutex mu;
  std::vector<FailoverAnswer> answers;  // guarded by mu
  std::vector<std::string> failures;    // guarded by mu
  std::atomic<bool> stop{false};
  std::atomic<Clock::rep> last201{0};
  const auto limit = Clock::now() + kBefore + kResumeBound + kAfter + 5s;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::vector<FailoverAnswer> mine;
      Client c(port);
      // A key per writer and ranges that overlap nothing: every creation should succeed.
      const std::string country = std::string("F") + static_cast<char>('A' + w);
      int64_t day = 47482;  // 2100-01-01
      for (int n = 0; !stop && Clock::now() < limit; ++n) {
        if (!c.connected() && !c.Open(port)) {
          std::scoped_lock lock(mu);
          failures.push_back("connect: " + c.failure());
          break;
        }
        const std::string marker = "f" + std::to_string(w) + "-" + std::to_string(n);
        const std::string body = RateJSON(country, "", day, day + 1, marker);
        day += 2;
        auto r = c.Do(Request("POST", kRatesPath, false, "application/json", body), kAnswerWithin);
        if (!r) {
          std::scoped_lock lock(mu);
          failures.push_back("create " + marker + ": " + c.failure());
          c.Close();
          continue;
        }
        const auto at = Clock::now();
        if (r->status == 201) last201 = at.time_since_epoch().count();
        mine.push_back({marker, r->status, r->body, at});
        if (r->status != 201) std::this_thread::sleep_for(20ms);
      }
      std::scoped_lock lock(mu);
      answers.insert(answers.end(), mine.begin(), mine.end());
    });
  }

  std::this_thread::sleep_for(kBefore);
  const auto failoverAt = Clock::now();
  const std::string promoted = pair.Promote();
  pair.StopPrimary();
  const auto stoppedAt = Clock::now();
  // Wait for a creation acknowledged by the new primary.
  while (Clock::now() < stoppedAt + kResumeBound &&
         Clock::time_point(Clock::duration(last201.load())) < stoppedAt) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(kAfter);
  stop = true;
  for (auto& t : writers) t.join();
  ASSERT_EQ("", promoted);
  for (const auto& f : failures) ADD_FAILURE() << f;

  // The gap: from the last 201 before the failover began to the first after the old primary
  // had gone.
  std::optional<Clock::time_point> lastBefore, firstAfter;
  int created = 0, unknown = 0, failed = 0;
  for (const FailoverAnswer& a : answers) {
    if (a.status == 201) {
      ++created;
      if (a.at < failoverAt && (!lastBefore || a.at > *lastBefore)) lastBefore = a.at;
      if (a.at > stoppedAt && (!firstAfter || a.at < *firstAfter)) firstAfter = a.at;
    } else if (a.status == 500 && a.body.find("outcome unknown") != std::string::npos) {
      ++unknown;
    } else if (a.status == 500 || a.status == 503) {
      ++failed;
    } else {
      ADD_FAILURE() << a.marker << " answered " << a.status << " " << a.body;
    }
  }
  ASSERT_TRUE(lastBefore) << "nothing was created before the failover";
  ASSERT_TRUE(firstAfter) << "writes did not resume within "
                          << std::chrono::duration_cast<std::chrono::seconds>(kResumeBound).count()
                          << " s of the old primary's stop";
  std::printf(
      "[ failover ] %d writers: %d created, %d of unknown outcome, %d failed; promotion and stop "
      "took %.0f ms; writes resumed %.0f ms after the last 201 before, %.0f ms after the stop\n",
      kWriters, created, unknown, failed, millis(stoppedAt - failoverAt),
      millis(*firstAfter - *lastBefore), millis(*firstAfter - stoppedAt));

  // The new primary holds every acknowledged rate, under its id and as answered.
  const std::string onNew = pair.StandbyConninfo(db);
  const auto stored = idsByMarker(onNew);
  auto listed = AllRates(port);
  ASSERT_TRUE(listed);
  std::map<std::string, std::string> listedByID;
  for (const auto& rate : *listed) listedByID[Text(rate, "rate_id")] = boost::json::serialize(rate);
  std::set<std::string> ids;
  for (const FailoverAnswer& a : answers) {
    auto it = stored.find(a.marker);
    if (a.status != 201) {
      // A failure that is not "outcome unknown" left nothing behind.
      if (a.body.find("outcome unknown") == std::string::npos) {
        EXPECT_EQ(stored.end(), it) << a.marker << " failed (" << a.body << ") but is stored";
      }
      continue;
    }
    auto rate = createdRate(a.body);
    ASSERT_TRUE(rate) << a.body;
    const std::string id = Text(*rate, "rate_id");
    EXPECT_TRUE(ids.insert(id).second) << id << " was answered 201 twice";
    ASSERT_NE(stored.end(), it) << a.marker << " was answered 201 as " << id << " but is lost";
    EXPECT_EQ(id, it->second) << a.marker;
    EXPECT_EQ(boost::json::serialize(*rate), listedByID[id]) << a.marker;
  }

  tarvex->Signal(SIGTERM);
  EXPECT_EQ(std::optional(0), tarvex->ExitCode()) << tarvex->Stderr();
}

}  // namespace
}  // namespace tarvex::e2e
