// The PostgreSQL backend behind the store contract, as the entry point builds it from the
// -postgres connection string. Only the entry point includes this header: it links the
// PostgreSQL backend, which the rest of the store layer does not.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "platform/log.h"
#include "platform/pg/task_thread.h"
#include "store/pg/store.h"
#include "store/store.h"

namespace tarvex::store {

// PostgresBackend
// The store contract over `pg::Store`, operation for operation. The contract answers
// synchronously, so each operation runs as a task on a thread of the backend's own, which
// waits for the database while the caller waits for the task.
class PostgresBackend final : public RateStore {
 public:
  // Connects at once, in the background, so that the schema is made or migrated at start and
  // an unreachable database is logged before the first request.
  explicit PostgresBackend(pg::Options options) : db(std::move(options)) {
    thread.Spawn([this] { return db.List(warmCtx, warmFilter); });
  }
  ~PostgresBackend() override { thread.Stop(); }  // before `db` goes, whose thread it is

  platform::Error AttachAttestation(const platform::Context& ctx, std::string_view rateID,
                                    std::string_view ref) override {
    return thread.Run([&] { return db.AttachAttestation(ctx, rateID, ref); });
  }
  std::expected<RateRecord, platform::Error> Create(const platform::Context& ctx,
                                                    const model::NewRateInput& in,
                                                    std::string_view createdBy,
                                                    const platform::DateTime& now) override {
    return thread.Run([&] { return db.Create(ctx, in, createdBy, now); });
  }
  std::expected<RateRecord, platform::Error> Get(const platform::Context& ctx,
                                                 std::string_view rateID) override {
    return thread.Run([&] { return db.Get(ctx, rateID); });
  }
  std::expected<std::vector<RateRecord>, platform::Error> List(const platform::Context& ctx,
                                                               const ListFilter& f) override {
    return thread.Run([&] { return db.List(ctx, f); });
  }
  std::expected<RateRecord, platform::Error> Retire(const platform::Context& ctx,
                                                    std::string_view rateID,
                                                    const platform::DateTime& validTo,
                                                    std::string_view performedBy,
                                                    const platform::DateTime& now) override {
    return thread.Run([&] { return db.Retire(ctx, rateID, validTo, performedBy, now); });
  }

 private:
  platform::pg::TaskThread thread;  // before `db`: it outlives the connections bound to it
  pg::Store db;
  const platform::Context warmCtx;
  const ListFilter warmFilter{.Country = "ZZ"};  // no rate: the answer is small
};

// NewPostgresBackend()
// The backend on the database that `conninfo` names. Connects in the background and returns
// at once, so the process serves also while the database cannot be reached. `log` gets the lines of
// the database going away and coming back. REQUIRES: platform::pg::ReadableConninfo(conninfo);
// `log` outlives the backend.
inline std::shared_ptr<RateStore> NewPostgresBackend(std::string conninfo, platform::Logger& log) {
  return std::make_shared<PostgresBackend>(
      pg::Options{.conninfo = std::move(conninfo), .log = &log});
}

}  // namespace tarvex::store
