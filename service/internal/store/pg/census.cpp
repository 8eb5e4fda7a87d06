// The PostgreSQL backend's census: the rates by state, counted by the database in one statement
// over the table. A scrape every second of a register of millions would read it whole each
// time, so a count is kept for a few seconds and the scrapes meanwhile take that.
#include <charconv>
#include <chrono>
#include <string>
#include <string_view>

#include "store/pg/rows.h"
#include "store/pg/store.h"

namespace tarvex::store::pg {

namespace {

using platform::Error;

// The count of `text`, a bigint as the database writes it; false when it is none.
bool readCount(std::string_view text, std::int64_t& n) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() && n >= 0;
}

}  // namespace

platform::Task<std::expected<RateCensus, Error>> Store::CountRates(const platform::Context&) {
  using Clock = std::chrono::steady_clock;
  {
    std::scoped_lock lock(censusMu);
    if (lastCensus && Clock::now() - lastCensus->first < censusKept) co_return lastCensus->second;
  }
  // Today as a number in the text, as a listing's filter has it: the same rates are active.
  const std::string today = std::to_string(platform::TodayUTC(clock()).seconds());
  const std::string sql =
      "SELECT count(*) FILTER (WHERE valid_to_s IS NULL OR valid_to_s >= " + today +
      "), count(*) FILTER (WHERE valid_to_s < " + today + ") FROM per_diem_rates";
  auto lease = co_await acquire(false, platform::pg::Pool::Clock::now() + pool.deadline());
  if (!lease) co_return std::unexpected(lease.error());
  platform::pg::Outcome o = co_await (*lease)->Simple(sql, pool.deadline());
  if (!o.error.ok()) co_return std::unexpected(Unavailable(o.error.text()));
  if (!o.result.ok()) co_return std::unexpected(failure(o.result));
  RateCensus c;
  if (o.result.rows() != 1 || !readCount(o.result.bytes(0, 0), c.Active) ||
      !readCount(o.result.bytes(0, 1), c.Retired))
    co_return std::unexpected(Unavailable("unexpected answer to the count of rates"));
  std::scoped_lock lock(censusMu);
  lastCensus.emplace(Clock::now(), c);
  co_return c;
}

}  // namespace tarvex::store::pg
