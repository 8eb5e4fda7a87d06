// The relational placeholder: a backend that reaches no database, holds no rates and refuses
// every operation with `errPGUnimplemented`. The entry point chooses it for -store postgres
// without a -postgres connection string; the PostgreSQL backend itself is `pg::Store`
// (store/pg/store.h). The names are the placeholder's own, kept as they have always been.
#pragma once

#include <expected>
#include <memory>

#include "store/store.h"

namespace tarvex::store {

// Every operation of `Postgres` fails with this error. It is none of the sentinels, so the
// endpoints answer it as any other failure of the backend.
// Text: "postgres store is a skeleton; use NewMemory for now".
extern const platform::Error errPGUnimplemented;

// Postgres
// The placeholder, not the PostgreSQL backend: a backend without state whose every operation
// ignores its arguments, stores nothing, logs nothing and finishes at once with
// `errPGUnimplemented`. Safe for any number of concurrent calls.
class Postgres final : public RateStore {
 public:
  Postgres() = default;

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
  platform::Task<std::expected<RateRecord, platform::Error>> Retire(
      const platform::Context& ctx, std::string_view rateID, const platform::DateTime& validTo,
      std::string_view performedBy, const platform::DateTime& now) override;
  platform::Task<std::expected<RateRecord, platform::Error>> InForce(
      const platform::Context& ctx, std::string_view country,
      const std::optional<std::string>& city, const platform::DateTime& on) override;
  platform::Task<std::expected<TableOutcome, platform::Error>> ImportTable(
      const platform::Context& ctx, const TableImport& t, std::string_view createdBy,
      const platform::DateTime& now) override;
};

// NewPostgres()
// A new placeholder (for the PostgreSQL backend, make a `pg::Store`). The result has the shape of a
// constructor that could fail to reach its database, but this one never fails: it always holds a
// backend.
[[nodiscard]] std::expected<std::shared_ptr<Postgres>, platform::Error> NewPostgres();

}  // namespace tarvex::store
