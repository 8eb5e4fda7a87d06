#include "store/store.h"

#include <algorithm>
#include <array>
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

namespace {

// One mark for each whole second a client may be told to wait, from one up: an error carries
// its wait by wrapping the mark of that many seconds, which wraps ErrTemporarilyUnavailable.
const std::array<platform::Error, kMostRetryAfter.count()> retryMarks = [] {
  std::array<platform::Error, kMostRetryAfter.count()> marks;
  for (platform::Error& m : marks) m = Wrap("", ErrTemporarilyUnavailable);
  return marks;
}();

}  // namespace

platform::Error TemporarilyUnavailable(std::string_view text, std::chrono::nanoseconds after) {
  const auto whole = std::chrono::ceil<std::chrono::seconds>(after);
  const auto seconds = std::clamp<std::chrono::seconds::rep>(whole.count(), 1, retryMarks.size());
  return Wrap(text, retryMarks[static_cast<std::size_t>(seconds - 1)]);
}

std::chrono::seconds RetryAfter(const platform::Error& err) {
  if (!Is(err, ErrTemporarilyUnavailable)) return std::chrono::seconds(1);
  for (std::size_t i = 0; i < retryMarks.size(); ++i)
    if (Is(err, retryMarks[i])) return std::chrono::seconds(i + 1);
  return std::chrono::seconds(1);
}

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
