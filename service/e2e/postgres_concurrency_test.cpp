// Several tarvex processes on one PostgreSQL database under many writers at once, and the
// database restarted and stopped under that load. Afterwards the database must hold exactly
// what the answers said: ids PDR-1..PDR-n without gaps, no two ranges of one key overlapping,
// every rate answered 201 under its id, and nothing that was refused.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/backends.h"
#include "e2e/harness.h"
#include "e2e/load_helpers.h"
#include "e2e/register_writers.h"

namespace tarvex::e2e {
namespace {

// Ranges start within ten years from 2100-01-01 (day 47482), so none is retired by today.
constexpr int64_t kFirstDay = 47482;
constexpr int64_t kDaySpan = 3650;

// Expects the stored ids to be exactly PDR-1..PDR-n, n the number of stored rates.
void expectGaplessIDs(const std::string& conninfo) {
  const std::string counts = platform::pg::TestCluster::Query(
      conninfo,
      "SELECT count(*) || ' ' || coalesce(max(seq), 0) || ' ' || count(DISTINCT seq) "
      "FROM per_diem_rates");
  std::size_t n = 0, highest = 0, distinct = 0;
  ASSERT_EQ(3, std::sscanf(counts.c_str(), "%zu %zu %zu", &n, &highest, &distinct)) << counts;
  EXPECT_EQ(n, highest) << "count and highest number differ: the ids have a gap";
  EXPECT_EQ(n, distinct);
}

bool isBackendFailure(const WriterAnswer& a) {
  return (a.status == 500 || a.status == 503) && a.body.starts_with("{\"error\":\"per_diem_rate: ");
}
bool outcomeUnknown(const WriterAnswer& a) {
  return a.status == 500 && a.body.starts_with("{\"error\":\"per_diem_rate: outcome unknown");
}

// Starts `n` tarvex processes on `store`; false when one does not start.
bool startAll(std::vector<std::optional<Tarvex>>& procs, std::vector<uint16_t>& ports, int n,
              const std::vector<std::string>& store) {
  procs.resize(n);
  ports.resize(n);
  for (int i = 0; i < n; ++i)
    if (!StartTarvex(procs[i], ports[i], store)) return false;
  return true;
}

void stopAll(std::vector<std::optional<Tarvex>>& procs) {
  for (auto& t : procs) t->Signal(SIGTERM);
  for (auto& t : procs) EXPECT_EQ(std::optional(0), t->ExitCode()) << t->Stderr();
}

// Three processes, 200 writers spread over them, creating on a few shared keys so that the
// overlap test runs under contention across processes.
TEST(PostgreSQLSharedRegisterTest, WritersOnSeveralProcessesKeepIdsGaplessAndRangesApart) {
  constexpr int kProcesses = 3, kWriters = 200, kKeys = 8;
  constexpr auto kWriteFor = 5s;
  ASSERT_TRUE(RaiseOpenFiles(kWriters + 256));
  std::string conninfo;
  const std::vector<std::string> store = FreshRegister(Backend::PostgreSQL, &conninfo);
  std::vector<std::optional<Tarvex>> procs;
  std::vector<uint16_t> ports;
  ASSERT_TRUE(startAll(procs, ports, kProcesses, store));

  WriterTally tally;
  const auto until = Clock::now() + kWriteFor;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      std::mt19937_64 rng(static_cast<uint64_t>(i) * 7919 + 3);
      int n = 0;
      auto goOn = [&] { return Clock::now() < until; };
      WriteRates(ports[i % kProcesses], i % kProcesses, goOn, tally, [&](const WriterAnswer*) {
        const int key = static_cast<int>(rng() % kKeys);
        const int64_t from = kFirstDay + static_cast<int64_t>(rng() % kDaySpan);
        std::optional<int64_t> to;
        if (rng() % 20 != 0) to = from + static_cast<int64_t>(rng() % 60);
        std::string marker = "w" + std::to_string(i) + "-" + std::to_string(n++);
        std::string country = std::string("K") + static_cast<char>('A' + key);
        return WriterProposal{
            RateJSON(country, key % 2 ? "City " + std::to_string(key) : "", from, to, marker),
            marker};
      });
    });
  }
  for (auto& w : writers) w.join();
  for (const auto& f : tally.failures) ADD_FAILURE() << f;

  int created = 0, refused = 0;
  std::vector<int> perProcess(kProcesses);
  for (const WriterAnswer& a : tally.answers) {
    if (a.status == 201) {
      ++created;
      ++perProcess[a.process];
    } else if (a.status == 409) {
      ++refused;
    } else {
      ADD_FAILURE() << a.marker << " answered " << a.status << " " << a.body;
    }
  }
  std::printf(
      "[ shared ] %d processes, %d writers, %lld s: %d created, %d refused as overlapping\n",
      kProcesses, kWriters, static_cast<long long>(kWriteFor.count()), created, refused);
  for (int p = 0; p < kProcesses; ++p) EXPECT_GT(perProcess[p], 0) << "process " << p;
  EXPECT_GT(refused, 0) << "the keys never collided: the overlap test was not run";

  // Exactly the rates answered 201, under the ids they were answered with, as every process
  // lists them.
  expectGaplessIDs(conninfo);
  const auto stored = StoredIDsByMarker(conninfo);
  EXPECT_EQ(static_cast<std::size_t>(created), stored.size());
  auto listed = AllRates(ports[0]);
  ASSERT_TRUE(listed);
  std::map<std::string, std::string> listedByID;
  for (const auto& rate : *listed) listedByID[Text(rate, "rate_id")] = boost::json::serialize(rate);
  for (const WriterAnswer& a : tally.answers) {
    auto it = stored.find(a.marker);
    if (a.status == 409) {
      EXPECT_EQ(stored.end(), it) << a.marker << " was refused but is stored";
      continue;
    }
    auto rate = CreatedRate(a.body);
    ASSERT_TRUE(rate) << a.body;
    ASSERT_NE(stored.end(), it) << a.marker << " was answered 201 but is not stored";
    EXPECT_EQ(Text(*rate, "rate_id"), it->second) << a.marker;
    EXPECT_EQ(boost::json::serialize(*rate), listedByID[it->second]) << a.marker;
  }

  ExpectNoOverlapPerKey(*listed);
  stopAll(procs);
}

// Two processes under writers while the database restarts, then stops for a while and starts
// again. Each writer has a key of its own and new ranges that overlap nothing, and now and then
// repeats a range answered 201 before, so every answer can be judged: a new range is stored
// (201) or fails (500), a repeat is refused (409) or fails; nothing refused or failed is stored,
// except a change whose outcome the answer says is unknown.
TEST(PostgreSQLOutageTest, RestartAndStopUnderLoadLoseNothingAcknowledged) {
  constexpr int kProcesses = 2, kWriters = 100;
  ASSERT_TRUE(RaiseOpenFiles(kWriters + 256));
  std::string conninfo;
  const std::vector<std::string> store = FreshRegister(Backend::PostgreSQL, &conninfo);
  std::vector<std::optional<Tarvex>> procs;
  std::vector<uint16_t> ports;
  ASSERT_TRUE(startAll(procs, ports, kProcesses, store));

  WriterTally tally;
  std::atomic<bool> stopWriting{false};
  const auto limit = Clock::now() + 60s;  // the phases below end far sooner
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      int seq = 0;
      int64_t nextDay = kFirstDay, lastDay = 0;
      std::optional<int64_t> acknowledged;  // the last new range answered 201
      auto next = [&](const WriterAnswer* last) {
        if (last != nullptr && last->status == 201 && !last->repeat) acknowledged = lastDay;
        const bool repeat = acknowledged && seq % 4 == 3;
        if (!repeat) {
          lastDay = nextDay;
          nextDay += 2;
        }
        const int64_t day = repeat ? *acknowledged : lastDay;
        std::string marker = "w" + std::to_string(i) + "-" + std::to_string(seq++);
        return WriterProposal{RateJSON("WR", "w" + std::to_string(i), day, day, marker), marker,
                              repeat};
      };
      auto goOn = [&] { return !stopWriting && Clock::now() < limit; };
      WriteRates(ports[i % kProcesses], i % kProcesses, goOn, tally, next);
    });
  }

  // Wait until each process answers a request that needs the database with `status`.
  auto awaitStatus = [&](int status, Clock::duration within) {
    const auto until = Clock::now() + within;
    for (uint16_t port : ports) {
      int got = 0;
      while (Clock::now() < until) {
        got = Exchange(port, Request("GET", "/admin/per-diem-rates/?country=ZZ", true)).status;
        if (got == status) break;
        std::this_thread::sleep_for(50ms);
      }
      EXPECT_EQ(status, got) << "port " << port;
    }
  };
  std::this_thread::sleep_for(1s);
  Cluster().Restart();
  awaitStatus(200, 20s);
  std::this_thread::sleep_for(1s);
  Cluster().Stop();
  awaitStatus(503, 10s);
  std::this_thread::sleep_for(1s);
  Cluster().Start();
  awaitStatus(200, 20s);
  const auto recovered = Clock::now();
  std::this_thread::sleep_for(1500ms);
  stopWriting = true;
  for (auto& w : writers) w.join();
  for (const auto& f : tally.failures) ADD_FAILURE() << f;

  const auto stored = StoredIDsByMarker(conninfo);
  int created = 0, refused = 0, failed = 0, unknown = 0, storedUnknown = 0;
  std::vector<int> afterRecovery(kProcesses);
  for (const WriterAnswer& a : tally.answers) {
    auto it = stored.find(a.marker);
    const bool isStored = it != stored.end();
    if (a.status == 201 && !a.repeat) {
      ++created;
      if (a.at > recovered) ++afterRecovery[a.process];
      auto rate = CreatedRate(a.body);
      ASSERT_TRUE(rate) << a.body;
      EXPECT_TRUE(isStored) << a.marker << " was answered 201 but is not stored";
      if (isStored) {
        EXPECT_EQ(Text(*rate, "rate_id"), it->second) << a.marker;
      }
    } else if (a.status == 409 && a.repeat) {
      ++refused;
      EXPECT_FALSE(isStored) << a.marker << " was refused but is stored";
    } else if (outcomeUnknown(a)) {
      ++unknown;
      storedUnknown += isStored;
    } else if (isBackendFailure(a)) {
      ++failed;
      EXPECT_FALSE(isStored) << a.marker << " failed with " << a.body << " but is stored";
    } else {
      ADD_FAILURE() << a.marker << (a.repeat ? " (a repeat)" : "") << " answered " << a.status
                    << " " << a.body;
    }
  }
  std::printf(
      "[ outage ] %d processes, %d writers: %d created, %d repeats refused, %d failed, %d of "
      "unknown outcome (%d of them stored)\n",
      kProcesses, kWriters, created, refused, failed, unknown, storedUnknown);
  EXPECT_EQ(static_cast<std::size_t>(created + storedUnknown), stored.size());
  EXPECT_GT(failed, 0) << "no request met the stopped database";
  EXPECT_GT(refused, 0);
  for (int p = 0; p < kProcesses; ++p)
    EXPECT_GT(afterRecovery[p], 0)
        << "process " << p << " created nothing after the database came back";
  expectGaplessIDs(conninfo);

  // Each process wrote the database's going away and its return, and no restart of its own.
  for (auto& t : procs) {
    EXPECT_TRUE(t->Running());
    t->WaitStdout("\"msg\":\"database available again\"", 1s);
    EXPECT_NE(std::string::npos, t->Stdout().find("\"msg\":\"database unavailable\""))
        << t->Stdout();
    EXPECT_NE(std::string::npos, t->Stdout().find("\"msg\":\"database available again\""))
        << t->Stdout();
  }
  stopAll(procs);
}

}  // namespace
}  // namespace tarvex::e2e
