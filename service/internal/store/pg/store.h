// The PostgreSQL rate backend: the store contract with the in-memory backend's rules, kept by
// the database itself (ids without gaps from a counter row, no overlap by an exclusion
// constraint), so any number of tarvex processes may share one register. Operations are tasks
// that wait for the database without holding their thread.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/datetime.h"
#include "platform/base/errors.h"
#include "platform/base/log.h"
#include "platform/pg/pool.h"
#include "platform/pg/task_thread.h"
#include "platform/runtime/task.h"
#include "store/census.h"
#include "store/store.h"

namespace tarvex::store::pg {

// The log line of a role short of a privilege, once per fault, with what to grant.
inline constexpr std::string_view kMisconfiguredLine = "database role lacks a privilege";

struct Options {
  std::string conninfo;  // libpq key=value or URI
  // One line when the database goes away, one when back, one for each failure a request is
  // answered with (at most ten a second) and for each change of unknown outcome.
  platform::Logger* log = nullptr;
  int maxConns = 10;  // connections open at once, over all io threads
  platform::pg::Duration connectTimeout = std::chrono::seconds(3);
  platform::pg::Duration statementTimeout = std::chrono::seconds(5);
  // While the database is away, the pool tries it again after `firstRetry`, then after twice
  // as long each time, up to `maxRetry`; a request refused meanwhile is told when.
  platform::pg::Duration firstRetry = std::chrono::milliseconds(25);
  platform::pg::Duration maxRetry = std::chrono::milliseconds(250);
  // Rows a listing fetches at a time (at least 1): the statement deadline covers one chunk,
  // and a chunk's records are made between two waits for the database. Taking in a chunk's
  // answer holds up its io thread (libpq reads it whole): 1,024 rows keep that to about a
  // millisecond; 4,096 held other clients' GETs up to 11 ms at p99.
  int listChunk = 1024;
  // Where `List` reads the current instant from (today (UTC) of active-only listings).
  std::function<platform::DateTime()> clock = platform::WallClock;
  // How long a count of the rates by state (`CountRates`) stands for the counts after it.
  platform::pg::Duration censusKept = std::chrono::seconds(5);
};

// Store
// The PostgreSQL backend of the store contract. Semantics, errors and texts as `Memory`'s,
// operation for operation; other failures are "per_diem_rate: " followed by the database's or
// the connection's problem, or `ErrOutcomeUnknown`, and every one of them reaches
// `ErrUnavailable`; a role without the privileges it needs reaches `ErrMisconfigured` too.
// Nothing is reported as stored unless it committed. The schema is brought to the newest
// version by `Start`, or else by the first connection that opens.
// Safe for concurrent use from any number of io threads; an operation runs on the io_context of
// the task that awaits it (`platform::Task::Start`) and resumes on that thread. Each operation
// has one deadline from its start (`pool.deadline()`, or the context's deadline when that comes
// first) for its connection and its statement; a listing has one for its connection and its
// opening, and then one of the store's own for each chunk. An operation whose deadline has
// passed before its statement went out fails as one that found no connection in time.
// REQUIRES: what an operation's arguments refer to lives until its task has finished.
class Store final : public RateStore, public Census {
 public:
  explicit Store(Options options);
  // Stops the thread of `StartInBackground` first: its connection goes back to the pool.
  ~Store() override;

  // Store::Start()
  // Connects and brings the schema to the newest version (without DDL when it is current).
  // Errors: the database's or the connection's problem; `ErrMisconfigured` when the role
  // lacks a privilege, whose text says what to grant. REQUIRES: started on an io_context.
  platform::Task<platform::Error> Start();

  // Store::StartInBackground()
  // Runs `Start` on a thread of its own and returns at once, so that the process serves also
  // while the database cannot be reached, and a database out of reach or a role short of a
  // privilege is logged before the first request. At most once.
  void StartInBackground();

  platform::Task<platform::Error> AttachAttestation(const platform::Context& ctx,
                                                    std::string_view rateID,
                                                    std::string_view ref) override;
  platform::Task<std::expected<RateRecord, platform::Error>> Create(
      const platform::Context& ctx, const model::NewRateInput& in, std::string_view createdBy,
      const platform::DateTime& now) override;
  platform::Task<std::expected<RateRecord, platform::Error>> Get(const platform::Context& ctx,
                                                                 std::string_view rateID) override;
  platform::Task<std::expected<std::vector<RateRecord>, platform::Error>> List(
      const platform::Context& ctx, const ListFilter& f) override;
  // A listing read chunk by chunk from its cursor as the caller asks for rates: the connection
  // stays with the listing, in its snapshot, until it is read or dropped; each chunk within the
  // statement deadline.
  platform::Task<std::expected<RateListing, platform::Error>> ListInPieces(
      const platform::Context& ctx, const ListFilter& f) override;
  platform::Task<std::expected<RateRecord, platform::Error>> Retire(
      const platform::Context& ctx, std::string_view rateID, const platform::DateTime& validTo,
      std::string_view performedBy, const platform::DateTime& now) override;
  // The table operations (tables.cpp): the rate in force in one indexed statement, and an
  // import in one transaction (one call of the schema's import function).
  platform::Task<std::expected<RateRecord, platform::Error>> InForce(
      const platform::Context& ctx, std::string_view country,
      const std::optional<std::string>& city, const platform::DateTime& on) override;
  platform::Task<std::expected<TableOutcome, platform::Error>> ImportTable(
      const platform::Context& ctx, const TableImport& t, std::string_view createdBy,
      const platform::DateTime& now) override;

  // The rates by state in one statement over the table, kept for a few seconds (census.cpp).
  platform::Task<std::expected<RateCensus, platform::Error>> CountRates(
      const platform::Context& ctx) override;

  // The index of the `k`th statement of tables.cpp among the pool's statements.
  static int TableStatement(int k);

 private:
  class Listing;  // a listing's cursor (store.cpp)

  // One statement on a connection of this thread, begun by `deadline`; a read whose
  // connection broke is tried once more on another. A read gives up at `deadline`; a write, once
  // sent, waits for its answer (the server's statement timeout ends it), so that its outcome is
  // known. The result may be an SQL error for the caller to map.
  platform::Task<std::expected<platform::pg::Result, platform::Error>> run(
      int statement, const platform::pg::Params& params, bool write,
      platform::pg::Pool::Clock::time_point deadline);

  // The deadline of an operation for `ctx` begun now: the store's own budget
  // (`pool.deadline()` from now), or the request's deadline when that comes first.
  platform::pg::Pool::Clock::time_point deadlineFor(const platform::Context& ctx) const;

  // A connection for the calling thread by `deadline`, or the failure to get one (a
  // configuration fault as such).
  platform::Task<std::expected<platform::pg::Pool::Lease, platform::Error>> acquire(
      bool write, platform::pg::Pool::Clock::time_point deadline);
  // The failure an SQL error answers: a missing privilege as a configuration fault.
  platform::Error failure(const platform::pg::Result& r);
  // The migration of a new connection, which keeps a configuration fault for the answers.
  platform::Task<platform::Error> firstUse(platform::pg::Connection& conn);
  // The answer to a request while the role lacks a privilege: that fault, logged once.
  platform::Error misconfigured(const platform::Error& fault);

  // Failures answered to requests, for the operator (see store.cpp).
  void logFailure(std::string_view op, std::string_view rateID, std::string_view sqlState,
                  const platform::Error& err);

  platform::Logger* const log;
  std::unique_ptr<platform::pg::TaskThread> starter;  // before `pool`: holds a connection of it
  platform::pg::Pool pool;
  const std::function<platform::DateTime()> clock;
  const int listChunk;
  const platform::pg::Duration censusKept;
  std::mutex mu;
  platform::Error fault;     // guarded by mu; the configuration fault last found, if any
  bool faultLogged = false;  // guarded by mu
  std::mutex logMu;
  std::chrono::steady_clock::time_point logWindow{};  // guarded by logMu
  int loggedInWindow = 0;                             // guarded by logMu
  int suppressed = 0;                                 // guarded by logMu
  std::mutex censusMu;
  std::optional<std::pair<std::chrono::steady_clock::time_point, RateCensus>>
      lastCensus;  // guarded by censusMu
};

}  // namespace tarvex::store::pg
