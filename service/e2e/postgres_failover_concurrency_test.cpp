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
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/load_helpers.h"
#include "e2e/register_writers.h"
#include "testing/pg/cluster.h"

namespace tarvex::e2e {
namespace {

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

  WriterTally tally;
  std::atomic<bool> stop{false};
  std::atomic<Clock::rep> last201{0};
  const auto limit = Clock::now() + kBefore + kResumeBound + kAfter + 5s;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // A key per writer and ranges that overlap nothing: every creation should succeed.
      const std::string country = std::string("F") + static_cast<char>('A' + w);
      int64_t day = 47482;  // 2100-01-01
      int n = 0;
      auto goOn = [&] { return !stop && Clock::now() < limit; };
      WriteRates(port, 0, goOn, tally, [&](const WriterAnswer* last) {
        if (last != nullptr && last->status == 201) last201 = last->at.time_since_epoch().count();
        std::string marker = "f" + std::to_string(w) + "-" + std::to_string(n++);
        std::string body = RateJSON(country, "", day, day + 1, marker);
        day += 2;
        return WriterProposal{std::move(body), std::move(marker)};
      });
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
  for (const auto& f : tally.failures) ADD_FAILURE() << f;

  // The gap: from the last 201 before the failover began to the first after the old primary
  // had gone.
  std::optional<Clock::time_point> lastBefore, firstAfter;
  int created = 0, unknown = 0, failed = 0;
  for (const WriterAnswer& a : tally.answers) {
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
  const auto stored = StoredIDsByMarker(onNew);
  auto listed = AllRates(port);
  ASSERT_TRUE(listed);
  std::map<std::string, std::string> listedByID;
  for (const auto& rate : *listed) listedByID[Text(rate, "rate_id")] = boost::json::serialize(rate);
  std::set<std::string> ids;
  for (const WriterAnswer& a : tally.answers) {
    auto it = stored.find(a.marker);
    if (a.status != 201) {
      // A failure that is not "outcome unknown" left nothing behind.
      if (a.body.find("outcome unknown") == std::string::npos) {
        EXPECT_EQ(stored.end(), it) << a.marker << " failed (" << a.body << ") but is stored";
      }
      continue;
    }
    auto rate = CreatedRate(a.body);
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
