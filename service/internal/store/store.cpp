#include "store/store.h"

#include <utility>

namespace tarvex::store {

const platform::Error ErrNotFound = platform::Error::New("per_diem_rate: not found");
const platform::Error ErrOverlap =
    platform::Error::New("per_diem_rate: overlaps an existing active range for (country, city)");
const platform::Error ErrAlreadyRetired = platform::Error::New("per_diem_rate: already retired");
// Defined after ErrUnavailable in this one file, so that they are made after the mark they wrap.
const platform::Error ErrUnavailable = platform::Error::New("");
const platform::Error ErrMisconfigured = Wrap("", ErrUnavailable);
const platform::Error ErrOutcomeUnknown = Wrap(
    "per_diem_rate: outcome unknown: the connection to the database was lost after the change "
    "was sent; it may or may not have been stored",
    ErrUnavailable);
const platform::Error ErrTemporarilyUnavailable = Wrap("", ErrUnavailable);

RateListing::RateListing(std::unique_ptr<Cursor> c, std::size_t expected) : cursor(std::move(c)) {
  records.reserve(expected);
}

platform::Task<std::expected<bool, platform::Error>> RateListing::Cursor::Fetch(
    std::vector<RateRecord>& out, std::size_t steps) {
  co_return Next(out, steps);
}

platform::Task<std::expected<bool, platform::Error>> RateListing::Fetch(std::size_t steps) {
  if (cursor == nullptr || done) co_return false;
  auto more = co_await cursor->Fetch(records, steps);
  if (!more || !*more) done = true;
  co_return more;
}

platform::Task<std::expected<RateListing, platform::Error>> RateStore::ListInPieces(
    const platform::Context& ctx, const ListFilter& f) {
  auto all = co_await List(ctx, f);
  if (!all) co_return std::unexpected(all.error());
  co_return RateListing(std::move(*all));
}

}  // namespace tarvex::store
