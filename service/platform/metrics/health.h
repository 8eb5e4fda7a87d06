// Health: whether the service is ready for traffic, and why not; and the hook through which
// the database pool reports on itself.
//
//   Health health;
//   health.Listening();                    // the API listener is bound
//   std::string why = health.NotReady();   // "" when ready, else the reason
//
//   Database().Unavailable("connection refused");  // from the pool: counted, STATUS=, not ready
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/metrics/registry.h"

namespace tarvex::platform::metrics {

// Health
// Ready once the API listener is bound, until serving fails or a shutdown begins; with a
// database, only while it has answered within the last `window`. Safe for concurrent use.
class Health {
 public:
  using Clock = std::chrono::steady_clock;

  void Listening();
  void ServingFailed(std::string_view err);
  void Stopping();

  // Health::ExpectDatabase()
  // From now on readiness also needs an answer of the database within `window`.
  // REQUIRES: called before the database reports, at start.
  void ExpectDatabase(Clock::duration window);
  bool ExpectsDatabase() const { return window.count() > 0; }

  // The database answered (any round trip that came back), or it did not (`reason`). An
  // answer costs no lock, but after a failure: the pool tells of every statement.
  void DatabaseAnswered();
  void DatabaseFailed(std::string_view reason);
  // True when the database's last answer is older than the window (or there was none): a
  // readiness check then asks it once more.
  bool DatabaseStale() const;

  // Health::NotReady()
  // Empty when ready; else why not: "starting", "serving failed: …", "shutting down",
  // "database unavailable: …", "database has not answered".
  std::string NotReady() const;

 private:
  mutable std::mutex mu;
  bool listening = false;  // guarded by mu
  bool stopping = false;   // guarded by mu
  std::string failure;     // guarded by mu
  std::string database;    // guarded by mu: the database's last failure, until it answers
  // Whether `database` holds a failure: set under mu with it, so that an answer takes the
  // lock only to clear one.
  std::atomic<bool> databaseFailing{false};
  Clock::duration window{};
  std::atomic<std::int64_t> answeredAt{0};  // steady nanoseconds; 0: never
};

// DatabaseReport
// What a database pool tells the rest of the process: the counts and levels for /metrics, the
// readiness, and systemd's STATUS=. Every hook is inert until `Connect`; the pool calls them
// from its threads at any time.
class DatabaseReport {
 public:
  // DatabaseReport::Connect()
  // Makes the pool's series in `registry`, feeds `health`, and hands status lines to `status`
  // ("database unavailable", and "serving" when it is back).
  // REQUIRES: called once, before the pool is made.
  void Connect(Registry& registry, Health& health, std::function<void(std::string_view)> status);

  // A round trip came back / the pool could not reach the database (the first failure after a
  // success, or at start) / it reaches it again.
  void Answered();
  void Unavailable(std::string_view reason);
  void Available();
  // A write whose outcome the database never confirmed.
  void OutcomeUnknown() const { outcomeUnknown.Add(); }
  // How long a statement took, from sending to its last result.
  void StatementFinished(std::chrono::nanoseconds took) const {
    statementDuration.Observe(static_cast<std::uint64_t>(took.count()));
  }
  // The pool's connections by state: moves between them are +1 on one and -1 on another.
  Gauge idle, inUse, opening;

 private:
  Health* health = nullptr;
  std::function<void(std::string_view)> status;
  Counter unavailable, outcomeUnknown;
  Histogram statementDuration;
};

// The process's one report, for the pool to call.
DatabaseReport& Database();

// Bucket bounds in nanoseconds for request and statement durations: 50 µs to 10 s.
const std::vector<std::uint64_t>& DurationBounds();

}  // namespace tarvex::platform::metrics
