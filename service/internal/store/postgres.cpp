/*
 * Answers store calls with one shared error, from coroutines whose bodies are a single
 * `co_return`. No method awaits anything, calls another or touches a member, so calls may come in
 * any order. The parameters are references and views that no body reads, so a task that outlives
 * its arguments has nothing dangling to use.
 */
#include "store/postgres.h"

namespace tarvex::store {

// The header's `extern` declaration gives this constant external linkage, which a namespace-scope
// `const` otherwise lacks. PostgresTest compares the text exactly.
const platform::Error errPGUnimplemented =
    platform::Error::New("postgres store is a skeleton; use NewMemory for now");

std::expected<std::shared_ptr<Postgres>, platform::Error> NewPostgres() {
  return std::make_shared<Postgres>();
}

platform::Task<platform::Error> Postgres::AttachAttestation(const platform::Context&,
                                                            std::string_view, std::string_view) {
  // Success and failure share one type here, so the error goes back bare; the operations below
  // wrap it in `std::unexpected` to pick the error side.
  co_return errPGUnimplemented;
}

platform::Task<std::expected<RateRecord, platform::Error>> Postgres::Create(
    const platform::Context&, const model::NewRateInput&, std::string_view,
    const platform::DateTime&) {
  co_return std::unexpected(errPGUnimplemented);
}

platform::Task<std::expected<RateRecord, platform::Error>> Postgres::Get(const platform::Context&,
                                                                         std::string_view) {
  co_return std::unexpected(errPGUnimplemented);
}

platform::Task<std::expected<std::vector<RateRecord>, platform::Error>> Postgres::List(
    const platform::Context&, const ListFilter&) {
  co_return std::unexpected(errPGUnimplemented);
}

platform::Task<std::expected<RateRecord, platform::Error>> Postgres::Retire(
    const platform::Context&, std::string_view, const platform::DateTime&, std::string_view,
    const platform::DateTime&) {
  co_return std::unexpected(errPGUnimplemented);
}

platform::Task<std::expected<RateRecord, platform::Error>> Postgres::InForce(
    const platform::Context&, std::string_view, const std::optional<std::string>&,
    const platform::DateTime&) {
  co_return std::unexpected(errPGUnimplemented);
}

platform::Task<std::expected<TableOutcome, platform::Error>> Postgres::ImportTable(
    const platform::Context&, const TableImport&, std::string_view, const platform::DateTime&) {
  co_return std::unexpected(errPGUnimplemented);
}

}  // namespace tarvex::store
