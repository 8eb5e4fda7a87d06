// The PostgreSQL rate backend: the store contract with the in-memory backend's rules, kept by
// the database itself (ids without gaps from a counter row, no overlap by an exclusion
// constraint), so any number of tarvex processes may share one register. Operations are tasks
// that wait for the database without holding their thread.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/datetime.h"
#include "platform/base/errors.h"
#include "platform/base/log.h"
#include "platform/pg/pool.h"
#include "platform/runtime/task.h"
#include "store/store.h"

namespace tarvex::store::pg {

struct Options {
  std::string conninfo;             // libpq key=value or URI
  platform::Logger* log = nullptr;  // one line when the database goes away, one when back
  int perThread = 4;                // connections per io thread
  platform::pg::Duration connectTimeout = std::chrono::seconds(3);
  platform::pg::Duration statementTimeout = std::chrono::seconds(5);
  // Where `List` reads the current instant from (today (UTC) of active-only listings).
  std::function<platform::DateTime()> clock = platform::WallClock;
};

// Store
// Semantics, errors and texts as `Memory`'s, operation for operation; other failures are
// "per_diem_rate: " followed by the database's or the connection's problem, or
// `ErrOutcomeUnknown`, and every one of them reaches `ErrUnavailable`. Nothing is reported as
// stored unless it committed. The schema is created or migrated on the first connection that opens.
// Safe for concurrent use from any number of io threads, each named with
// `platform::SetThreadIoContext`; a task resumes on the thread that awaited it. REQUIRES: what an
// operation's arguments refer to lives until its task has finished.
class Store {
 public:
  explicit Store(Options options);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  platform::Task<platform::Error> AttachAttestation(const platform::Context& ctx,
                                                    std::string_view rateID, std::string_view ref);
  platform::Task<std::expected<RateRecord, platform::Error>> Create(const platform::Context& ctx,
                                                                    const model::NewRateInput& in,
                                                                    std::string_view createdBy,
                                                                    const platform::DateTime& now);
  platform::Task<std::expected<RateRecord, platform::Error>> Get(const platform::Context& ctx,
                                                                 std::string_view rateID);
  platform::Task<std::expected<std::vector<RateRecord>, platform::Error>> List(
      const platform::Context& ctx, const ListFilter& f);
  platform::Task<std::expected<RateRecord, platform::Error>> Retire(
      const platform::Context& ctx, std::string_view rateID, const platform::DateTime& validTo,
      std::string_view performedBy, const platform::DateTime& now);
  // The table operations (tables.cpp): the rate in force in one indexed statement, and an
  // import in one transaction (one call of the schema's import function).
  platform::Task<std::expected<RateRecord, platform::Error>> InForce(
      const platform::Context& ctx, std::string_view country,
      const std::optional<std::string>& city, const platform::DateTime& on);
  platform::Task<std::expected<TableOutcome, platform::Error>> ImportTable(
      const platform::Context& ctx, const TableImport& t, std::string_view createdBy,
      const platform::DateTime& now);

  // The index of the `k`th statement of tables.cpp among the pool's statements.
  static int TableStatement(int k);

 private:
  // One statement on a connection of this thread; a read whose connection broke is tried once
  // more on another. The result may be an SQL error for the caller to map.
  platform::Task<std::expected<platform::pg::Result, platform::Error>> run(
      int statement, const platform::pg::Params& params, bool write);

  platform::pg::Pool pool;
  const std::function<platform::DateTime()> clock;
};

}  // namespace tarvex::store::pg
