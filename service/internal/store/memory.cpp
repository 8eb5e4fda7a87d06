#include "store/memory.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/base/quote.h"

namespace tarvex::store {
namespace {

using platform::DateTime;

std::string_view cityKey(const std::optional<std::string>& city) {
  return city ? std::string_view(*city) : std::string_view();
}

// True when the range from `from` to `end` (without end when absent), both included, meets the
// range of `other`: each begins no later than the other ends, so ranges that share a single
// day meet, and an open range meets every range that begins at or after its start.
bool meets(const DateTime& from, const std::optional<DateTime>& end, const RateRecord& other) {
  return !other.EndsBefore(from) && !(end && other.StartsAfter(*end));
}

// The hash of an overlap key. Equality compares the parts apart, so ("DE", "Xa") and ("DEX",
// "a") are two keys; mixing the two hashes keeps them apart in the index as well.
uint32_t keyHash(std::string_view country, std::string_view city) {
  std::hash<std::string_view> h;
  const uint64_t seed = h(country);
  const uint64_t mixed = seed ^ (h(city) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
  return static_cast<uint32_t>(mixed ^ (mixed >> 32));
}

bool sameKey(const RateRecord& r, std::string_view country, std::string_view city) {
  return r.Country() == country && r.CityKey() == city;
}

std::string idOf(int64_t number) { return "PDR-" + std::to_string(number); }

// The numbers 1..count in the byte order of their decimal texts (1, 10, 100, 11, 2, ...), which
// is the order of the ids PDR-n: a walk of the decimal digit tree, no sort, that can stop after
// any number and go on later.
class IdOrder {
 public:
  explicit IdOrder(uint64_t total) : count(total) {}
  bool Done() const { return given == count; }
  // The next number; false once all have come.
  bool Next(uint64_t& out) {
    if (given == count) return false;
    out = n;
    if (++given < count) {
      if (n <= count / 10) {
        n *= 10;
      } else {
        while (n % 10 == 9 || n + 1 > count) n /= 10;
        ++n;
      }
    }
    return true;
  }

 private:
  uint64_t count;
  uint64_t n = 1;
  uint64_t given = 0;
};

}  // namespace

// --- RateTable --------------------------------------------------------------------------------

std::uintptr_t& Memory::RateTable::place(std::size_t i) const noexcept {
  const std::size_t k = std::bit_width(i / firstSegment + 1) - 1;
  const std::size_t start = firstSegment * ((std::size_t{1} << k) - 1);
  return segments[k][i - start];
}

void Memory::RateTable::reserveOne() {
  if (count < capacity) return;
  if (used == maxSegments) throw std::length_error("rate table full");
  const std::size_t size = firstSegment << used;
  segments[used] = std::make_unique_for_overwrite<std::uintptr_t[]>(size);
  ++used;
  capacity += size;
}

// --- KeyIndex ---------------------------------------------------------------------------------

Memory::KeyIndex::~KeyIndex() {
  std::free(table);
  std::free(old);
}

void Memory::KeyIndex::put(Slot* t, std::size_t m, Slot s) noexcept {
  std::size_t i = s.hash & m;
  while (t[i].number != 0) i = (i + 1) & m;
  t[i] = s;
}

void Memory::KeyIndex::reserveOne() {
  const std::size_t slots = table ? mask + 1 : 0;
  if ((count + 1) * 4 <= slots * 3) return;  // at most three quarters full
  // The last growth's move is finished long before the next growth is due (four slots move at
  // every insertion while the table fills from three eighths to three quarters); should it
  // not be, it is finished here.
  if (old != nullptr) {
    for (; moved <= oldMask; ++moved) {
      if (old[moved].number != 0) put(table, mask, old[moved]);
    }
    std::free(old);
    old = nullptr;
  }
  const std::size_t grown = std::max<std::size_t>(64, 2 * slots);
  // calloc's memory for a large table comes zeroed from the system, page by page as it is used:
  // growing costs no pass over the new table.
  Slot* fresh = static_cast<Slot*>(std::calloc(grown, sizeof(Slot)));
  if (fresh == nullptr) throw std::bad_alloc();
  old = table;
  oldMask = mask;
  moved = 0;
  table = fresh;
  mask = grown - 1;
}

void Memory::KeyIndex::insert(uint32_t hash, uint32_t number) noexcept {
  if (old != nullptr) {
    for (int step = 0; step < 4 && moved <= oldMask; ++step, ++moved) {
      if (old[moved].number != 0) put(table, mask, old[moved]);
    }
    if (moved > oldMask) {
      std::free(old);
      old = nullptr;
    }
  }
  put(table, mask, Slot{hash, number});
  ++count;
}

// --- EndTally ---------------------------------------------------------------------------------

int64_t Memory::EndTally::dayOf(const DateTime& t) {
  const int64_t s = t.seconds();
  return s / 86400 - (s % 86400 < 0 ? 1 : 0);
}

void Memory::EndTally::Add(const std::optional<DateTime>& end) {
  if (end) {
    const int64_t d = dayOf(*end);
    ++ending[d];  // the one step that can fail
    if (d < day) ++before;
  }
  ++total;
}

void Memory::EndTally::Remove(const std::optional<DateTime>& end) noexcept {
  if (end) {
    const int64_t d = dayOf(*end);
    auto it = ending.find(d);
    if (--it->second == 0) ending.erase(it);
    if (d < day) --before;
  }
  --total;
}

RateCensus Memory::EndTally::Count(const DateTime& today) {
  // Only the days between the one last asked about and today are walked: from one scrape to
  // the next, mostly none.
  const int64_t d = dayOf(today);
  if (d > day) {
    for (auto it = ending.lower_bound(day); it != ending.end() && it->first < d; ++it)
      before += it->second;
  } else if (d < day) {
    for (auto it = ending.lower_bound(d); it != ending.end() && it->first < day; ++it)
      before -= it->second;
  }
  day = d;
  return RateCensus{.Active = total - before, .Retired = before};
}

// --- Memory -----------------------------------------------------------------------------------

Memory::Memory() : Memory(platform::WallClock) {}

Memory::Memory(Clock now) : clock(std::move(now)) {}

Memory::~Memory() {
  for (std::size_t i = 0; i < rates.size(); ++i) RateRecord::Drop(rates.load(i));
  for (const Replaced& r : replaced) RateRecord::Drop(r.ref);
}

std::shared_ptr<Memory> NewMemory() { return std::make_shared<Memory>(); }

uint32_t Memory::overlapKeyHash(std::string_view country, std::string_view city) {
  return keyHash(country, city);
}

std::size_t Memory::numberOf(std::string_view rateID) const {
  // Exactly the text PDR-n: decimal digits without sign or leading zeros.
  constexpr std::string_view prefix = "PDR-";
  if (!rateID.starts_with(prefix)) return 0;
  const std::string_view digits = rateID.substr(prefix.size());
  if (digits.empty() || digits.size() > 18 || digits[0] == '0') return 0;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n <= static_cast<uint64_t>(seq.load(std::memory_order_relaxed)) ? n : 0;
}

platform::Error Memory::checkOverlap(uint32_t hash, const model::NewRateInput& in) {
  const std::string_view city = cityKey(in.City);
  const bool overlaps = byKey.any(hash, [&](uint32_t n) {
    const RateRecord other = RateRecord::Borrow(rates.load(n - 1));
    return sameKey(other, in.Country, city) && meets(in.ValidFrom, in.ValidTo, other);
  });
  return overlaps ? ErrOverlap : platform::Error();
}

RateRecord Memory::replace(std::size_t n, const model::Rate& updated) {
  // Whoever holds the old record keeps it as it was; a listing begun before this change reaches
  // it through the new one, and the store keeps it until no such listing is left.
  const StoredRef old = rates.load(n - 1);
  RateRecord record(updated, old, changes + 1);
  tally.Add(updated.ValidTo);
  try {
    replaced.push_back(Replaced{changes + 1, old});  // the last step that can fail
  } catch (...) {
    tally.Remove(updated.ValidTo);
    throw;
  }
  tally.Remove(RateRecord::Borrow(old).ValidTo());
  ++changes;
  rates.store(n - 1, record.Keep());
  return record;
}

void Memory::pin(Pin& p) noexcept {
  p.view = changes;
  p.older = newestPin;
  p.newer = nullptr;
  (newestPin ? newestPin->newer : oldestPin) = &p;
  newestPin = &p;
}

void Memory::unpin(Pin& p) noexcept {
  (p.older ? p.older->newer : oldestPin) = p.newer;
  (p.newer ? p.newer->older : newestPin) = p.older;
}

template <std::size_t N>
std::size_t Memory::takeUnread(std::array<StoredRef, N>& out) noexcept {
  // A listing of view v reads a record replaced at change c only when v < c.
  const uint64_t oldestView = oldestPin ? oldestPin->view : changes;
  std::size_t count = 0;
  while (count < N && !replaced.empty() && replaced.front().change <= oldestView) {
    out[count++] = replaced.front().ref;
    replaced.pop_front();
  }
  return count;
}

template <std::size_t N>
void Memory::letGo(const std::array<StoredRef, N>& refs, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) RateRecord::Drop(refs[i]);
}

platform::Error Memory::AttachAttestationSync(const platform::Context&, std::string_view rateID,
                                              std::string_view ref) {
  std::array<StoredRef, kLetGoPerChange> unread;
  std::size_t count = 0;
  {
    std::scoped_lock lock(mu);
    const std::size_t n = numberOf(rateID);
    if (n == 0) return ErrNotFound;
    if (!model::MatchesSha256(ref)) {
      return platform::Error::New("attestation ref " + platform::Quote(ref) +
                                  " must be \"sha256:\" followed by 64 lower-case hex digits");
    }
    model::Rate updated = RateRecord::Borrow(rates.load(n - 1)).Rate();
    updated.RateChangeAttestationRef = std::string(ref);
    replace(n, updated);
    count = takeUnread(unread);
  }
  letGo(unread, count);
  return platform::Error();
}

std::expected<RateRecord, platform::Error> Memory::CreateSync(const platform::Context&,
                                                              const model::NewRateInput& in,
                                                              std::string_view createdBy,
                                                              const DateTime& now) {
  // The record is made, its JSON rendered, before the lock is taken, under the id that the
  // next creation would get now; only when another creation takes that id meanwhile is it made
  // again, under the lock.
  const uint32_t hash = keyHash(in.Country, cityKey(in.City));
  int64_t number = seq.load(std::memory_order_relaxed) + 1;
  model::Rate rate = model::MakeRate(in, idOf(number), createdBy, now);
  RateRecord record(rate);

  std::scoped_lock lock(mu);
  if (platform::Error err = checkOverlap(hash, in); !err.ok()) return std::unexpected(err);
  if (number != seq.load(std::memory_order_relaxed) + 1) {
    number = seq.load(std::memory_order_relaxed) + 1;
    rate.RateID = idOf(number);
    record = RateRecord(rate);
  }
  // Room first, so that once the rate is in `rates` nothing can fail before it is indexed.
  rates.reserveOne();
  byKey.reserveOne();
  tally.Add(in.ValidTo);
  rates.push_back(record.Keep());
  byKey.insert(hash, static_cast<uint32_t>(number));
  seq.store(number, std::memory_order_relaxed);  // the number is used up only now
  return record;
}

std::expected<RateRecord, platform::Error> Memory::GetSync(const platform::Context&,
                                                           std::string_view rateID) {
  std::scoped_lock lock(mu);
  const std::size_t n = numberOf(rateID);
  if (n == 0) return std::unexpected(ErrNotFound);
  return RateRecord::Share(rates.load(n - 1));
}

// Memory::Listing
// A listing's cursor: the rates 1..count in id order as they were at its view, read without
// the lock. Its pin keeps the records of that view, and so the borrowed handles it gives out.
class Memory::Listing final : public RateListing::Cursor {
 public:
  Listing(Memory& store, const ListFilter& f)
      : keep(store.weak_from_this().lock()),
        mem(store),
        country(f.Country),
        activeOnly(f.ActiveOnly) {
    // Under the lock only the view is taken: how many rates there are and how many changes
    // have been made.
    std::scoped_lock lock(mem.mu);
    today = platform::TodayUTC(mem.clock());
    mem.pin(view);
    order = IdOrder(mem.rates.size());
  }
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  ~Listing() override {
    // Lets go of what only this listing still held, a batch under the lock at a time.
    std::array<StoredRef, 64> unread;
    std::size_t count = 0;
    {
      std::scoped_lock lock(mem.mu);
      mem.unpin(view);
      count = mem.takeUnread(unread);
    }
    letGo(unread, count);
    while (count == unread.size()) {
      {
        std::scoped_lock lock(mem.mu);
        count = mem.takeUnread(unread);
      }
      letGo(unread, count);
    }
  }

  bool Next(std::vector<RateRecord>& out, std::size_t steps) override {
    uint64_t n = 0;
    for (std::size_t i = 0; i < steps; ++i) {
      if (!order.Next(n)) return false;
      RateRecord r = RateRecord::Borrow(mem.rates.load(n - 1)).AsOf(view.view);
      if ((country.empty() || country == r.Country()) && !(activeOnly && r.EndsBefore(today))) {
        out.push_back(std::move(r));
      }
    }
    return !order.Done();
  }

 private:
  const std::shared_ptr<Memory> keep;  // first, so that it goes last
  Memory& mem;
  const std::string country;
  const bool activeOnly;
  DateTime today;
  Pin view;
  IdOrder order{0};
};

RateListing Memory::ListingSync(const ListFilter& f) {
  auto cursor = std::make_unique<Listing>(*this, f);
  return RateListing(std::move(cursor),
                     static_cast<std::size_t>(seq.load(std::memory_order_relaxed)));
}

std::expected<std::vector<RateRecord>, platform::Error> Memory::ListSync(const platform::Context&,
                                                                         const ListFilter& f) {
  RateListing listing = ListingSync(f);
  while (listing.Next(std::numeric_limits<std::size_t>::max())) {
  }
  // Handles of their own, which outlive the listing.
  return std::vector<RateRecord>(listing.Records().begin(), listing.Records().end());
}

std::expected<RateRecord, platform::Error> Memory::RetireSync(const platform::Context&,
                                                              std::string_view rateID,
                                                              const DateTime& validTo,
                                                              std::string_view,
                                                              const DateTime& now) {
  std::array<StoredRef, kLetGoPerChange> unread;
  std::size_t count = 0;
  std::expected<RateRecord, platform::Error> result =
      retireLocked(rateID, validTo, now, unread, count);
  letGo(unread, count);
  return result;
}

std::expected<RateRecord, platform::Error> Memory::retireLocked(
    std::string_view rateID, const DateTime& validTo, const DateTime& now,
    std::array<StoredRef, kLetGoPerChange>& unread, std::size_t& count) {
  std::scoped_lock lock(mu);
  const std::size_t n = numberOf(rateID);
  if (n == 0) return std::unexpected(ErrNotFound);
  const RateRecord current = RateRecord::Borrow(rates.load(n - 1));

  const DateTime today = platform::TodayUTC(now);
  if (current.EndsBefore(today)) return std::unexpected(ErrAlreadyRetired);
  if (current.StartsAfter(validTo)) {
    return std::unexpected(platform::Error::New("retire: valid_to " + validTo.DateOnly() +
                                                " is before valid_from " +
                                                current.ValidFrom().DateOnly()));
  }
  // A later last day must not make the register hold two rates for one place and one day.
  const std::string_view country = current.Country(), city = current.CityKey();
  const bool overlaps = byKey.any(keyHash(country, city), [&](uint32_t m) {
    if (m == n) return false;
    const RateRecord other = RateRecord::Borrow(rates.load(m - 1));
    return sameKey(other, country, city) && meets(current.ValidFrom(), validTo, other);
  });
  if (overlaps) return std::unexpected(ErrOverlap);

  model::Rate updated = current.Rate();
  updated.ValidTo = validTo;
  RateRecord record = replace(n, updated);
  count = takeUnread(unread);
  return record;
}

RateCensus Memory::CountSync() {
  std::scoped_lock lock(mu);
  return tally.Count(platform::TodayUTC(clock()));
}

// The contract's operations, over the synchronous ones: nothing here ever waits.

platform::Task<std::expected<RateCensus, platform::Error>> Memory::CountRates(
    const platform::Context&) {
  co_return CountSync();
}

platform::Task<platform::Error> Memory::AttachAttestation(const platform::Context& ctx,
                                                          std::string_view rateID,
                                                          std::string_view ref) {
  co_return AttachAttestationSync(ctx, rateID, ref);
}

platform::Task<std::expected<RateRecord, platform::Error>> Memory::Create(
    const platform::Context& ctx, const model::NewRateInput& in, std::string_view createdBy,
    const DateTime& now) {
  co_return CreateSync(ctx, in, createdBy, now);
}

platform::Task<std::expected<RateRecord, platform::Error>> Memory::Get(const platform::Context& ctx,
                                                                       std::string_view rateID) {
  co_return GetSync(ctx, rateID);
}

platform::Task<std::expected<std::vector<RateRecord>, platform::Error>> Memory::List(
    const platform::Context& ctx, const ListFilter& f) {
  co_return ListSync(ctx, f);
}

platform::Task<std::expected<RateListing, platform::Error>> Memory::ListInPieces(
    const platform::Context&, const ListFilter& f) {
  co_return ListingSync(f);
}

platform::Task<std::expected<RateRecord, platform::Error>> Memory::Retire(
    const platform::Context& ctx, std::string_view rateID, const DateTime& validTo,
    std::string_view performedBy, const DateTime& now) {
  co_return RetireSync(ctx, rateID, validTo, performedBy, now);
}

}  // namespace tarvex::store
