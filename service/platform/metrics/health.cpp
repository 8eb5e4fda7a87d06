/*
 * Tracks whether the service can take traffic and passes the database pool's reports on to
 * metrics, readiness and a status callback. Listener, failure and shutdown events are stored under
 * one mutex, and NotReady turns them into the first reason that applies. Pool reports go through
 * the shared DatabaseReport, which reaches Health only after Connect has supplied the pointer.
 */
#include "platform/metrics/health.h"

namespace tarvex::platform::metrics {
namespace {

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             Health::Clock::now().time_since_epoch())
      .count();
}

}  // namespace

void Health::Listening() {
  std::scoped_lock lock(mu);
  listening = true;
}

void Health::ServingFailed(std::string_view err) {
  std::scoped_lock lock(mu);
  failure = err;
}

void Health::Stopping() {
  std::scoped_lock lock(mu);
  stopping = true;
}

// `window` is neither atomic nor guarded by `mu`, so it has to be set before other threads read
// it.
void Health::ExpectDatabase(Clock::duration w) { window = w; }

void Health::DatabaseAnswered() {
  answeredAt.store(nowNanos(), std::memory_order_relaxed);
  // A failure told before this answer is cleared; one told while it clears comes after it.
  if (!databaseFailing.load(std::memory_order_acquire)) return;
  std::scoped_lock lock(mu);
  database.clear();
  databaseFailing.store(false, std::memory_order_relaxed);
}

void Health::DatabaseFailed(std::string_view reason) {
  std::scoped_lock lock(mu);
  database = reason;
  databaseFailing.store(true, std::memory_order_release);
}

bool Health::DatabaseStale() const {
  const std::int64_t at = answeredAt.load(std::memory_order_relaxed);
  // Zero is tested separately because the steady clock's epoch is arbitrary: soon after it, now
  // minus 0 could still fall inside the window. An answer exactly `window` old still counts as
  // fresh.
  return at == 0 || nowNanos() - at > std::chrono::nanoseconds(window).count();
}

std::string Health::NotReady() const {
  std::scoped_lock lock(mu);
  // Shutdown outranks a serving failure, so an error recorded while stopping still reads "shutting
  // down".
  if (stopping) return "shutting down";
  if (!failure.empty()) return "serving failed: " + failure;
  if (!listening) return "starting";
  if (!ExpectsDatabase()) return "";
  // A recorded failure ends readiness at once, even if the last answer is still within the window.
  if (!database.empty()) return "database unavailable: " + database;
  if (DatabaseStale()) return "database has not answered";
  return "";
}

const std::vector<std::uint64_t>& DurationBounds() {
  static const std::vector<std::uint64_t> bounds = {
      50'000,      100'000,       250'000,       500'000,       1'000'000,     2'500'000,
      5'000'000,   10'000'000,    25'000'000,    50'000'000,    100'000'000,   250'000'000,
      500'000'000, 1'000'000'000, 2'500'000'000, 5'000'000'000, 10'000'000'000};
  return bounds;
}

void DatabaseReport::Connect(Registry& r, Health& h, std::function<void(std::string_view)> s) {
  // Only the pointer is kept, so `h` must outlive every later report.
  health = &h;
  status = std::move(s);
  const std::string_view pool = "tarvex_db_pool_connections";
  const std::string_view poolHelp = "Database connections of the pool, by state.";
  idle = r.AddGauge(pool, poolHelp, {{"state", "idle"}});
  inUse = r.AddGauge(pool, poolHelp, {{"state", "in_use"}});
  opening = r.AddGauge(pool, poolHelp, {{"state", "opening"}});
  statementDuration =
      r.AddHistogram("tarvex_db_statement_duration_seconds",
                     "Time from sending a statement to its last result.", DurationBounds(), 1e9);
  unavailable = r.AddCounter("tarvex_db_unavailable_total",
                             "Times the database became unavailable to the pool.");
  outcomeUnknown = r.AddCounter("tarvex_db_outcome_unknown_writes_total",
                                "Writes whose outcome the database never confirmed.");
}

void DatabaseReport::Answered() {
  if (health != nullptr) health->DatabaseAnswered();
}

void DatabaseReport::Unavailable(std::string_view reason) {
  unavailable.Add();
  if (health != nullptr) health->DatabaseFailed(reason);
  if (status) status("database unavailable");
}

void DatabaseReport::Available() {
  // Clears the stored failure and renews the answer time before "serving" is announced.
  if (health != nullptr) health->DatabaseAnswered();
  if (status) status("serving");
}

DatabaseReport& Database() {
  // Never deleted, so pool threads still reporting during process exit don't touch a destroyed
  // object.
  static DatabaseReport* report = new DatabaseReport;
  return *report;
}

}  // namespace tarvex::platform::metrics
