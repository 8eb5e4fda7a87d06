// The in-memory backend's table operations: the rate in force for a place and a day, and a
// table of rates stored all at once, with the supersession of the rates it replaces.
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "store/memory.h"

namespace tarvex::store {
namespace memory_tables {
namespace {

using platform::DateTime;

std::string_view cityKeyOf(const model::NewRateInput& in) {
  return in.City ? std::string_view(*in.City) : std::string_view();
}

bool ofKey(const RateRecord& r, std::string_view country, std::string_view city) {
  return r.Country() == country && r.CityKey() == city;
}

std::string rateID(int64_t number) { return "PDR-" + std::to_string(number); }

}  // namespace
}  // namespace memory_tables

using namespace memory_tables;

std::expected<RateRecord, platform::Error> Memory::InForceSync(
    const platform::Context&, std::string_view country, const std::optional<std::string>& city,
    const DateTime& on) {
  std::scoped_lock lock(mu);
  // At most one rate of a key holds an instant: the ranges of a key never meet.
  auto holding = [&](std::string_view c) {
    RateRecord found;
    byKey.any(overlapKeyHash(country, c), [&](uint32_t n) {
      const RateRecord r = RateRecord::Borrow(rates.load(n - 1));
      if (!ofKey(r, country, c) || r.StartsAfter(on) || r.EndsBefore(on)) return false;
      found = RateRecord::Share(rates.load(n - 1));  // a handle of the caller's own
      return true;
    });
    return found;
  };
  if (city && !city->empty()) {
    if (RateRecord r = holding(*city)) return r;
  }
  if (RateRecord r = holding("")) return r;
  return std::unexpected(ErrNoRateInForce);
}

std::expected<TableOutcome, platform::Error> Memory::ImportTableSync(const platform::Context&,
                                                                     const TableImport& t,
                                                                     std::string_view createdBy,
                                                                     const DateTime& now) {
  const std::vector<model::NewRateInput>& rows = t.Rows;
  // What needs no lock comes first: the rows against each other, their keys' hashes, and the
  // records under the ids they get unless another creation comes between.
  const std::vector<bool> within = OverlapsWithinTable(rows);
  std::vector<uint32_t> hashes(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    hashes[i] = overlapKeyHash(rows[i].Country, cityKeyOf(rows[i]));
  const std::optional<DateTime> dayBefore =
      t.SupersedeFrom ? std::optional(DayBefore(*t.SupersedeFrom)) : std::nullopt;

  int64_t first = seq.load(std::memory_order_relaxed) + 1;
  std::vector<RateRecord> made;
  auto make = [&] {
    made.clear();
    made.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      made.emplace_back(
          model::MakeRate(rows[i], rateID(first + static_cast<int64_t>(i)), createdBy, now));
    }
  };
  make();

  std::unique_lock lock(mu);
  // The supersession: each key's open-ended rate that started on or before the day before.
  std::vector<uint32_t> superseded;
  if (dayBefore) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::string_view country = rows[i].Country, city = cityKeyOf(rows[i]);
      byKey.any(hashes[i], [&](uint32_t n) {
        const RateRecord r = RateRecord::Borrow(rates.load(n - 1));
        if (!ofKey(r, country, city) || r.HasValidTo() || r.StartsAfter(*dayBefore)) return false;
        superseded.push_back(n);
        return true;
      });
    }
    std::sort(superseded.begin(), superseded.end());
    superseded.erase(std::unique(superseded.begin(), superseded.end()), superseded.end());
  }
  auto isSuperseded = [&](uint32_t n) {
    return std::binary_search(superseded.begin(), superseded.end(), n);
  };

  TableOutcome out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const model::NewRateInput& in = rows[i];
    const std::string_view city = cityKeyOf(in);
    // An open range has no end: it meets every range that begins at or after its start.
    const bool overlaps = within[i] || byKey.any(hashes[i], [&](uint32_t n) {
      const RateRecord r = RateRecord::Borrow(rates.load(n - 1));
      if (!ofKey(r, in.Country, city) || (in.ValidTo && r.StartsAfter(*in.ValidTo))) return false;
      // A superseded rate ends on the day before; any other where it ends now.
      return isSuperseded(n) ? !dayBefore->Before(in.ValidFrom) : !r.EndsBefore(in.ValidFrom);
    });
    if (overlaps) out.Refused.push_back(RowRefusal{i, ErrOverlap});
  }
  if (!out.Refused.empty()) {
    return out;
  }

  if (first != seq.load(std::memory_order_relaxed) + 1) {
    // Another creation took the ids meanwhile: the records are made again under the next ones.
    first = seq.load(std::memory_order_relaxed) + 1;
    make();
  }

  out.Retired.reserve(superseded.size());
  if (t.DryRun) {
    for (uint32_t n : superseded) {
      model::Rate updated = RateRecord::Borrow(rates.load(n - 1)).Rate();
      updated.ValidTo = *dayBefore;
      out.Retired.emplace_back(updated);
    }
    out.Created = std::move(made);
    return out;
  }

  // Room before each rate, so that once it is in `rates` nothing can fail before it is indexed.
  // Running out of memory part-way leaves the rates stored so far, gapless and indexed.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rates.reserveOne();
    byKey.reserveOne();
    tally.Add(made[i].ValidTo());
    rates.push_back(made[i].Keep());
    byKey.insert(hashes[i], static_cast<uint32_t>(first + static_cast<int64_t>(i)));
    seq.store(first + static_cast<int64_t>(i), std::memory_order_relaxed);
  }
  // The records the supersession replaces wait in `replaced` until no listing can read them;
  // the next changes and listings let go of them.
  for (uint32_t n : superseded) {
    model::Rate updated = RateRecord::Borrow(rates.load(n - 1)).Rate();
    updated.ValidTo = *dayBefore;
    out.Retired.push_back(replace(n, updated));
  }
  out.Created = std::move(made);
  return out;
}

platform::Task<std::expected<RateRecord, platform::Error>> Memory::InForce(
    const platform::Context& ctx, std::string_view country, const std::optional<std::string>& city,
    const DateTime& on) {
  co_return InForceSync(ctx, country, city, on);
}

platform::Task<std::expected<TableOutcome, platform::Error>> Memory::ImportTable(
    const platform::Context& ctx, const TableImport& t, std::string_view createdBy,
    const DateTime& now) {
  co_return ImportTableSync(ctx, t, createdBy, now);
}

}  // namespace tarvex::store
