// What the table operations of every backend share: the contract's defaults, the check of a
// table's rows against each other, and the day before a supersession.
#include <algorithm>
#include <chrono>
#include <numeric>
#include <string_view>

#include "store/store.h"

namespace tarvex::store {

const platform::Error ErrNoRateInForce = platform::Error::New("per_diem_rate: no rate in force");

namespace {

// Made at first use: `ErrUnavailable` lives in another file, made in an order of its own.
const platform::Error& errNotOffered() {
  static const platform::Error err =
      Wrap("per_diem_rate: this backend keeps no tables", ErrUnavailable);
  return err;
}

std::string_view cityKey(const model::NewRateInput& in) {
  return in.City ? std::string_view(*in.City) : std::string_view();
}

}  // namespace

platform::Task<std::expected<RateRecord, platform::Error>> RateStore::InForce(
    const platform::Context&, std::string_view, const std::optional<std::string>&,
    const platform::DateTime&) {
  co_return std::unexpected(errNotOffered());
}

platform::Task<std::expected<TableOutcome, platform::Error>> RateStore::ImportTable(
    const platform::Context&, const TableImport&, std::string_view, const platform::DateTime&) {
  co_return std::unexpected(errNotOffered());
}

std::vector<bool> OverlapsWithinTable(const std::vector<model::NewRateInput>& rows) {
  // Rows of one key, by first day: a row meets an earlier one when it starts no later than the
  // latest end before it, and a later one when the next starts no later than its own end. An
  // open range has no end: it meets every range that begins at or after its start.
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  auto keyLess = [&](std::size_t a, std::size_t b) {
    const auto ka = std::pair(std::string_view(rows[a].Country), cityKey(rows[a]));
    const auto kb = std::pair(std::string_view(rows[b].Country), cityKey(rows[b]));
    if (ka != kb) return ka < kb;
    if (!rows[a].ValidFrom.Equal(rows[b].ValidFrom))
      return rows[a].ValidFrom.Before(rows[b].ValidFrom);
    return a < b;
  };
  std::sort(order.begin(), order.end(), keyLess);
  auto sameKey = [&](std::size_t a, std::size_t b) {
    return rows[a].Country == rows[b].Country && cityKey(rows[a]) == cityKey(rows[b]);
  };
  // `t` lies after the end `end` (none: no end).
  auto after = [](const platform::DateTime& t, const std::optional<platform::DateTime>& end) {
    return end && t.After(*end);
  };
  std::vector<bool> out(rows.size(), false);
  for (std::size_t k = 0; k < order.size();) {
    std::size_t e = k + 1;
    while (e < order.size() && sameKey(order[k], order[e])) ++e;
    std::optional<platform::DateTime> latest;
    for (std::size_t j = k; j < e; ++j) {
      const std::size_t i = order[j];
      const std::optional<platform::DateTime>& end = rows[i].ValidTo;
      if (j > k && !after(rows[i].ValidFrom, latest)) out[i] = true;
      if (j + 1 < e && !after(rows[order[j + 1]].ValidFrom, end)) out[i] = true;
      if (j == k || (latest && (!end || end->After(*latest)))) latest = end;
    }
    k = e;
  }
  return out;
}

platform::DateTime DayBefore(const platform::DateTime& day) {
  using namespace std::chrono;
  // Days since 0001-01-01, back to a civil date: the calendar, not a nanosecond count.
  constexpr int64_t perDay = 86400;
  const int64_t secs = day.seconds();
  const int64_t days = (secs >= 0 ? secs / perDay : (secs - perDay + 1) / perDay) - 1;
  const year_month_day first{year{1} / January / 1};
  const year_month_day ymd{sys_days(first) + std::chrono::days(days)};
  return platform::DateTime::FromCivil(static_cast<int>(ymd.year()),
                                       static_cast<int>(static_cast<unsigned>(ymd.month())),
                                       static_cast<int>(static_cast<unsigned>(ymd.day())));
}

}  // namespace tarvex::store
