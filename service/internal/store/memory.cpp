#include "store/memory.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/quote.h"

namespace tarvex::store {
namespace {

using platform::DateTime;

std::string_view cityKey(const std::optional<std::string>& city) {
  return city ? std::string_view(*city) : std::string_view();
}

DateTime endOf(const std::optional<DateTime>& validTo) {
  return validTo ? *validTo : platform::FarFuture();
}

// True when the closed range [from, end] meets the range of `other`: each begins no later than
// the other ends, so ranges that share a single day meet.
bool meets(const DateTime& from, const DateTime& end, const model::Rate& other) {
  return !from.After(endOf(other.ValidTo)) && !other.ValidFrom.After(end);
}

// A listed rate with its id's first 16 bytes as two big-endian words, zero-padded. Ordering
// by the words orders the ids as unsigned bytes without reaching into the rates; only ids that
// agree in those words (longer ones, or ones with NUL bytes) compare their whole texts.
struct Match {
  uint64_t head[2];
  std::string_view id;
  const RateRecord* rate;

  static Match Of(std::string_view id, const RateRecord& rate) {
    Match m{{0, 0}, id, &rate};
    for (std::size_t i = 0; i < 16; ++i) {
      const uint64_t byte = i < id.size() ? static_cast<unsigned char>(id[i]) : 0;
      m.head[i / 8] = m.head[i / 8] << 8 | byte;
    }
    return m;
  }

  friend bool operator<(const Match& a, const Match& b) {
    if (a.head[0] != b.head[0]) return a.head[0] < b.head[0];
    if (a.head[1] != b.head[1]) return a.head[1] < b.head[1];
    return a.id < b.id;  // string_view compares bytes as unsigned char, a prefix first
  }
};

}  // namespace

std::size_t Memory::KeyHash::operator()(OverlapKeyView k) const noexcept {
  std::hash<std::string_view> h;
  std::size_t seed = h(k.country);
  // Equality compares the parts apart, so ("DE", "Xa") and ("DEX", "a") are two keys; mixing the
  // two hashes keeps them apart in the table as well.
  return seed ^ (h(k.city) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

Memory::Memory() : Memory(platform::WallClock) {}

Memory::Memory(Clock clock) : clock(std::move(clock)) {}

std::shared_ptr<Memory> NewMemory() { return std::make_shared<Memory>(); }

platform::Error Memory::checkOverlap(const KeyIndex& existing, const model::NewRateInput& in) {
  auto bucket = existing.find(OverlapKeyView{in.Country, cityKey(in.City)});
  if (bucket == existing.end()) return platform::Error();
  const DateTime end = endOf(in.ValidTo);
  for (const RateRecord* other : bucket->second) {
    if (meets(in.ValidFrom, end, **other)) return ErrOverlap;
  }
  return platform::Error();
}

platform::Error Memory::AttachAttestationSync(const platform::Context&, std::string_view rateID,
                                              std::string_view ref) {
  std::scoped_lock lock(mu);
  auto it = rates.find(rateID);
  if (it == rates.end()) return ErrNotFound;
  if (!model::MatchesSha256(ref)) {
    return platform::Error::New("attestation ref " + platform::Quote(ref) +
                                " must be \"sha256:\" followed by 64 lower-case hex digits");
  }
  auto updated = std::make_shared<model::Rate>(*it->second);
  updated->RateChangeAttestationRef = std::string(ref);
  it->second = std::move(updated);  // whoever holds the old record keeps it as it was
  return platform::Error();
}

std::expected<RateRecord, platform::Error> Memory::CreateSync(const platform::Context&,
                                                              const model::NewRateInput& in,
                                                              std::string_view createdBy,
                                                              const DateTime& now) {
  // The record is made before the lock is taken: it is nobody's but this call's until it is
  // stored, and copying the input under the lock would keep other calls waiting. Its id is
  // issued under the lock, once the overlap test has passed.
  struct MadeRate {  // lets make_shared build the rate in its own block, with no temporary
    const model::NewRateInput& in;
    std::string_view createdBy;
    const DateTime& now;
    operator model::Rate() const { return model::MakeRate(in, {}, createdBy, now); }
  };
  auto record = std::make_shared<model::Rate>(MadeRate{in, createdBy, now});
  model::Rate& rate = *record;
  OverlapKey key{in.Country, std::string(cityKey(in.City))};

  std::scoped_lock lock(mu);
  if (platform::Error err = checkOverlap(byKey, in)) return std::unexpected(err);
  rate.RateID = "PDR-" + std::to_string(seq + 1);

  // Room in the key's list first, so that once the rate is in `rates` nothing can fail before
  // it is indexed.
  auto& sameKey = byKey.try_emplace(std::move(key)).first->second;
  if (sameKey.size() == sameKey.capacity()) {
    sameKey.reserve(std::max<std::size_t>(4, 2 * sameKey.size()));
  }
  std::string id = rate.RateID;
  const RateRecord& stored = rates.try_emplace(std::move(id), std::move(record)).first->second;
  sameKey.push_back(&stored);
  ++seq;  // the number is used up only now that the rate is stored
  return stored;
}

std::expected<RateRecord, platform::Error> Memory::GetSync(const platform::Context&,
                                                           std::string_view rateID) {
  std::scoped_lock lock(mu);
  auto it = rates.find(rateID);
  if (it == rates.end()) return std::unexpected(ErrNotFound);
  return it->second;
}

std::expected<std::vector<RateRecord>, platform::Error> Memory::ListSync(const platform::Context&,
                                                                         const ListFilter& f) {
  std::scoped_lock lock(mu);
  const DateTime today = platform::TodayUTC(clock());
  // Sort references to the matches by their id heads, then take each record once in order.
  std::vector<Match> matches;
  matches.reserve(rates.size());
  for (const auto& [id, record] : rates) {
    const model::Rate& rate = *record;
    if (!f.Country.empty() && f.Country != rate.Country) continue;
    if (f.ActiveOnly && rate.ValidTo && rate.ValidTo->Before(today)) continue;
    matches.push_back(Match::Of(id, record));
  }
  std::sort(matches.begin(), matches.end());
  std::vector<RateRecord> out;
  out.reserve(matches.size());
  for (const Match& m : matches) out.push_back(*m.rate);
  return out;
}

std::expected<RateRecord, platform::Error> Memory::RetireSync(const platform::Context&,
                                                              std::string_view rateID,
                                                              const DateTime& validTo,
                                                              std::string_view,
                                                              const DateTime& now) {
  std::scoped_lock lock(mu);
  auto it = rates.find(rateID);
  if (it == rates.end()) return std::unexpected(ErrNotFound);
  const model::Rate& rate = *it->second;

  const DateTime today = platform::TodayUTC(now);
  if (rate.ValidTo && rate.ValidTo->Before(today)) return std::unexpected(ErrAlreadyRetired);
  if (validTo.Before(rate.ValidFrom)) {
    return std::unexpected(platform::Error::New("retire: valid_to " + validTo.DateOnly() +
                                                " is before valid_from " +
                                                rate.ValidFrom.DateOnly()));
  }
  // A later last day must not make the register hold two rates for one place and one day.
  auto bucket = byKey.find(OverlapKeyView{rate.Country, cityKey(rate.City)});
  for (const RateRecord* other : bucket->second) {
    if (other != &it->second && meets(rate.ValidFrom, validTo, **other)) {
      return std::unexpected(ErrOverlap);
    }
  }

  auto updated = std::make_shared<model::Rate>(rate);
  updated->ValidTo = validTo;
  it->second = std::move(updated);  // whoever holds the old record keeps it as it was
  return it->second;
}

// The contract's operations, over the synchronous ones: nothing here ever waits.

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

platform::Task<std::expected<RateRecord, platform::Error>> Memory::Retire(
    const platform::Context& ctx, std::string_view rateID, const DateTime& validTo,
    std::string_view performedBy, const DateTime& now) {
  co_return RetireSync(ctx, rateID, validTo, performedBy, now);
}

}  // namespace tarvex::store
