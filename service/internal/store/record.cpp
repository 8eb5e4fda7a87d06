#include "store/record.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "platform/base/json.h"

namespace tarvex::store {
namespace {

using platform::DateTime;

enum : uint8_t {
  hasCity = 1,
  hasValidTo = 2,
  keepsCopy = 4,  // the fields are kept beside the JSON: it would not give them back exactly
  replacing = 8,  // a `History` comes before the body
};

// What a record that took the place of another keeps of it, just before its body.
struct History {
  uint64_t change;          // the store's change number at which it took the place
  std::uintptr_t previous;  // the stored reference to the record it replaced
};
static_assert(sizeof(History) % alignof(std::max_align_t) == 0);

// A text whose JSON form is the text itself between quotes: printable ASCII that the response
// escaping leaves alone. Reading such a form back gives the very same bytes.
bool plain(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      return false;
    }
  }
  return true;
}

// A date-time whose RFC 3339 form reads back as the same instant and offset: an offset of whole
// minutes under 24 hours, and a local time within the years 0001 to 9999.
bool roundTrips(const DateTime& t) {
  constexpr int64_t year10000 = 315'537'897'600;  // seconds from 0001-01-01 to 10000-01-01
  const int32_t off = t.offset();
  const int64_t local = t.seconds() + off;
  return off % 60 == 0 && off > -24 * 3600 && off < 24 * 3600 && local >= 0 && local < year10000;
}

bool readsBackExactly(const model::Rate& r) {
  for (const std::string* s : {&r.RateID, &r.Country, &r.Currency, &r.FullDay, &r.PartialDayMin8h,
                               &r.ArrivalDay, &r.DepartureDay, &r.SourceRegulation, &r.CreatedBy}) {
    if (!plain(*s)) return false;
  }
  if (r.City && !plain(*r.City)) return false;
  if (r.RateChangeAttestationRef && !plain(*r.RateChangeAttestationRef)) return false;
  if (!roundTrips(r.ValidFrom) || !roundTrips(r.CreatedAt)) return false;
  return !r.ValidTo || roundTrips(*r.ValidTo);
}

// Where the quoted value after `"key":"` starts in `json`, when it holds exactly `want` and is
// near enough to the start to be named in 16 bits.
std::optional<uint16_t> valueAt(std::string_view json, std::string_view key,
                                std::string_view want) {
  std::string marker;
  marker.reserve(key.size() + 4);
  marker.append("\"").append(key).append("\":\"");
  const std::size_t at = json.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t value = at + marker.size();
  if (value + want.size() > std::numeric_limits<uint16_t>::max()) return std::nullopt;
  if (json.substr(value, want.size()) != want) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::size_t copyOffset(std::size_t jsonSize, std::size_t headerSize) {
  const std::size_t a = alignof(model::Rate);
  return (headerSize + jsonSize + a - 1) / a * a;
}

}  // namespace

struct RateRecord::Body {
  DateTime validFrom;
  // The end of the validity range as an instant: ValidTo, or 9999-12-31 when open-ended.
  int64_t toSecs;
  int32_t toNanos;
  std::atomic<uint32_t> refs;  // handles of a record that its holders keep
  uint32_t jsonSize;
  // Country and city as spans of the JSON (their values there are the texts themselves).
  uint16_t countryAt;
  uint16_t countryLen;
  uint16_t cityAt;
  uint16_t cityLen;
  uint8_t flags;
  // Followed by the JSON bytes and a comma, and with `keepsCopy` by the fields as a
  // `model::Rate`.

  const char* json() const { return reinterpret_cast<const char*>(this + 1); }
  char* json() { return reinterpret_cast<char*>(this + 1); }
  const model::Rate* copy() const {
    const char* base = reinterpret_cast<const char*>(this);
    return std::launder(
        reinterpret_cast<const model::Rate*>(base + copyOffset(jsonSize + 1, sizeof(Body))));
  }

  const History* history() const {
    return std::launder(reinterpret_cast<const History*>(this) - 1);
  }

  static void destroy(Body* b) noexcept {
    void* start = b;
    if (b->flags & replacing) start = const_cast<History*>(b->history());
    if (b->flags & keepsCopy) b->copy()->~Rate();
    b->~Body();
    ::operator delete(start);
  }
};

RateRecord::RateRecord(const model::Rate& rate, Keeper keeper)
    : RateRecord(rate, keeper, nullptr) {}

RateRecord::RateRecord(const model::Rate& rate, StoredRef previous, uint64_t change)
    : RateRecord(rate, Keeper::Store, &previous) {
  auto* h = const_cast<History*>(body()->history());
  new (h) History{change, previous.ref};
}

RateRecord::RateRecord(const model::Rate& rate, Keeper keeper, const StoredRef* previous) {
  std::string json;
  json.reserve(384);
  platform::JsonWriter w(json, platform::JsonEscaping::Response);
  model::WriteJSON(w, rate);

  const std::string_view cityKey = rate.City ? std::string_view(*rate.City) : std::string_view();
  std::optional<uint16_t> countryAt, cityAt;
  bool keep = !readsBackExactly(rate) || json.size() > std::numeric_limits<uint32_t>::max();
  if (!keep) {
    countryAt = valueAt(json, "country", rate.Country);
    if (rate.City) cityAt = valueAt(json, "city", *rate.City);
    keep = !countryAt || (rate.City && !cityAt);
  }

  const std::size_t prefix = previous != nullptr ? sizeof(History) : 0;
  const std::size_t size = keep ? copyOffset(json.size() + 1, sizeof(Body)) + sizeof(model::Rate)
                                : sizeof(Body) + json.size() + 1;
  char* mem = static_cast<char*>(::operator new(prefix + size));
  Body* b = new (mem + prefix) Body{};
  b->validFrom = rate.ValidFrom;
  const DateTime end = rate.ValidTo ? *rate.ValidTo : platform::FarFuture();
  b->toSecs = end.seconds();
  b->toNanos = end.nanos();
  b->refs.store(1, std::memory_order_relaxed);
  b->jsonSize = static_cast<uint32_t>(json.size());
  b->flags = static_cast<uint8_t>((rate.City ? hasCity : 0) | (rate.ValidTo ? hasValidTo : 0) |
                                  (keep ? keepsCopy : 0) | (previous != nullptr ? replacing : 0));
  std::memcpy(b->json(), json.data(), json.size());
  b->json()[json.size()] = ',';
  if (keep) {
    new (reinterpret_cast<char*>(b) + copyOffset(json.size() + 1, sizeof(Body))) model::Rate(rate);
  } else {
    b->countryAt = *countryAt;
    b->countryLen = static_cast<uint16_t>(rate.Country.size());
    b->cityAt = cityAt.value_or(0);
    b->cityLen = static_cast<uint16_t>(cityKey.size());
  }
  ref = reinterpret_cast<std::uintptr_t>(b) | (keeper == Keeper::Store ? keptByStore : 0) |
        (previous != nullptr ? replaces : 0);
}

RateRecord& RateRecord::operator=(const RateRecord& other) noexcept {
  if (ref != other.ref) {
    other.retain();
    release();
    ref = other.ref;
  }
  return *this;
}

RateRecord& RateRecord::operator=(RateRecord&& other) noexcept {
  if (this != &other) {
    release();
    ref = std::exchange(other.ref, 0);
  }
  return *this;
}

void RateRecord::retain() const noexcept {
  if (ref != 0 && (ref & keptByStore) == 0) body()->refs.fetch_add(1, std::memory_order_relaxed);
}

void RateRecord::release() noexcept {
  const std::uintptr_t r = std::exchange(ref, 0);
  if (r == 0 || (r & keptByStore) != 0) return;
  Body* b = reinterpret_cast<Body*>(r & ~tagBits);
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) Body::destroy(b);
}

RateRecord::StoredRef RateRecord::Stored() const noexcept {
  StoredRef s;
  s.ref = ref;
  return s;
}

RateRecord RateRecord::FromStored(StoredRef s) noexcept {
  RateRecord r;
  r.ref = s.ref;
  return r;
}

void RateRecord::Destroy(StoredRef s) noexcept { Destroy(FromStored(s)); }

void RateRecord::Destroy(RateRecord&& record) noexcept {
  if (Body* b = reinterpret_cast<Body*>(std::exchange(record.ref, 0) & ~tagBits)) {
    Body::destroy(b);
  }
}

RateRecord RateRecord::Previous() const noexcept {
  if ((ref & replaces) == 0) return RateRecord();
  return FromStoredBits(body()->history()->previous);
}

RateRecord RateRecord::asOfReplaced(uint64_t change) const noexcept {
  std::uintptr_t r = ref;
  while ((r & replaces) != 0) {
    const History* h = reinterpret_cast<const Body*>(r & ~tagBits)->history();
    if (h->change <= change) break;
    r = h->previous;
  }
  return FromStoredBits(r);
}

std::string_view RateRecord::JSON() const noexcept { return {body()->json(), body()->jsonSize}; }

std::string_view RateRecord::JSONAndComma() const noexcept {
  return {body()->json(), body()->jsonSize + std::size_t{1}};
}

model::Rate RateRecord::Rate() const {
  if (body()->flags & keepsCopy) return *body()->copy();
  // Every text of the rate is its own JSON form and every date-time reads back unchanged, so
  // reading the JSON gives the fields exactly.
  model::Rate r;
  const platform::JsonField fields[] = {
      {"rate_id", &r.RateID},
      {"country", &r.Country},
      {"city", &r.City},
      {"currency", &r.Currency},
      {"full_day", &r.FullDay},
      {"partial_day_min8h", &r.PartialDayMin8h},
      {"arrival_day", &r.ArrivalDay},
      {"departure_day", &r.DepartureDay},
      {"valid_from", &r.ValidFrom},
      {"valid_to", &r.ValidTo},
      {"source_regulation", &r.SourceRegulation},
      {"created_by", &r.CreatedBy},
      {"created_at", &r.CreatedAt},
      {"rate_change_attestation_ref", &r.RateChangeAttestationRef},
  };
  platform::Error err = platform::ReadJsonRecord(JSON(), fields);
  if (err) std::abort();  // our own rendering of a rate that reads back exactly
  return r;
}

std::string_view RateRecord::Country() const noexcept {
  if (body()->flags & keepsCopy) return body()->copy()->Country;
  return {body()->json() + body()->countryAt, body()->countryLen};
}

std::string_view RateRecord::CityKey() const noexcept {
  if (body()->flags & keepsCopy) {
    const model::Rate* r = body()->copy();
    return r->City ? std::string_view(*r->City) : std::string_view();
  }
  return {body()->json() + body()->cityAt, body()->cityLen};
}

const DateTime& RateRecord::ValidFrom() const noexcept { return body()->validFrom; }

bool RateRecord::HasValidTo() const noexcept { return body()->flags & hasValidTo; }

bool RateRecord::StartsAfter(const DateTime& t) const noexcept {
  return body()->validFrom.After(t);
}

bool RateRecord::EndsBefore(const DateTime& t) const noexcept {
  return body()->toSecs < t.seconds() ||
         (body()->toSecs == t.seconds() && body()->toNanos < t.nanos());
}

}  // namespace tarvex::store
