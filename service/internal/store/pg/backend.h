// The PostgreSQL backend behind the store contract, as the entry point builds it from the
// -postgres connection string.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "platform/base/log.h"
#include "platform/pg/task_thread.h"
#include "store/pg/store.h"
#include "store/store.h"

namespace tarvex::store {

// PostgresBackend
// The store contract over `pg::Store`, operation for operation: each operation is the
// store's own task, which waits for the database without holding its thread.
class PostgresBackend final : public RateStore {
 public:
  // Connects at once, on a thread of its own and without waiting, so that the schema is made
  // or migrated at start and an unreachable database is logged before the first request.
  explicit PostgresBackend(pg::Options options) : db(std::move(options)) {
    start.Spawn([this] { return db.List(startCtx, startFilter); });
  }
  ~PostgresBackend() override { start.Stop(); }  // before `db` goes, whose connection it holds

  platform::Task<platform::Error> AttachAttestation(const platform::Context& ctx,
                                                    std::string_view rateID,
                                                    std::string_view ref) override {
    return db.AttachAttestation(ctx, rateID, ref);
  }
  platform::Task<std::expected<RateRecord, platform::Error>> Create(
      const platform::Context& ctx, const model::NewRateInput& in, std::string_view createdBy,
      const platform::DateTime& now) override {
    return db.Create(ctx, in, createdBy, now);
  }
  platform::Task<std::expected<RateRecord, platform::Error>> Get(const platform::Context& ctx,
                                                                 std::string_view rateID) override {
    return db.Get(ctx, rateID);
  }
  platform::Task<std::expected<std::vector<RateRecord>, platform::Error>> List(
      const platform::Context& ctx, const ListFilter& f) override {
    return db.List(ctx, f);
  }
  platform::Task<std::expected<RateRecord, platform::Error>> Retire(
      const platform::Context& ctx, std::string_view rateID, const platform::DateTime& validTo,
      std::string_view performedBy, const platform::DateTime& now) override {
    return db.Retire(ctx, rateID, validTo, performedBy, now);
  }
  platform::Task<std::expected<RateRecord, platform::Error>> InForce(
      const platform::Context& ctx, std::string_view country,
      const std::optional<std::string>& city, const platform::DateTime& on) override {
    return db.InForce(ctx, country, city, on);
  }
  platform::Task<std::expected<TableOutcome, platform::Error>> ImportTable(
      const platform::Context& ctx, const TableImport& t, std::string_view createdBy,
      const platform::DateTime& now) override {
    return db.ImportTable(ctx, t, createdBy, now);
  }

 private:
  platform::pg::TaskThread start;  // before `db`: it outlives the connection bound to it
  pg::Store db;
  const platform::Context startCtx;
  const ListFilter startFilter{.Country = "ZZ"};  // no rate: the answer is small
};

// NewPostgresBackend()
// The backend on the database that `conninfo` names. Connects in the background and returns
// at once, so the process serves also while the database cannot be reached. `log` gets the
// lines of the database going away and coming back; `maxConns` bounds the connections.
// REQUIRES: platform::pg::ReadableConninfo(conninfo); `log` outlives the backend.
inline std::shared_ptr<RateStore> NewPostgresBackend(std::string conninfo, platform::Logger& log,
                                                     int maxConns = 10) {
  return std::make_shared<PostgresBackend>(
      pg::Options{.conninfo = std::move(conninfo), .log = &log, .maxConns = maxConns});
}

}  // namespace tarvex::store
