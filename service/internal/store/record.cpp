/*
 * Keeps each stored rate in one heap block: an optional link to the record it replaced, a fixed
 * header, then the characters of its JSON form and of texts that the JSON spells differently. The
 * private constructor renders the JSON, works out the spans, and only then allocates and fills the
 * block; afterwards only the holder count and the cached `model::Rate` change. A handle is the
 * block's `Body` address plus tag bits, which are masked off before reading. Copies, `Share` and
 * `Keep` raise the count, and the `release` that takes it to zero destroys the block.
 */
#include "store/record.h"

#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/base/json.h"

namespace tarvex::store {
namespace {

using model::RateText;
using platform::DateTime;

enum : uint8_t {
  hasCity = 1,
  hasValidTo = 2,
  hasAttestation = 4,
  replacing = 8,  // a `History` comes before the body
};

// What a record that took the place of another keeps of it, just before its body.
struct History {
  uint64_t change;          // the store's change number at which it took the place
  std::uintptr_t previous;  // the stored reference to the record it replaced
};
// `Body` is placed right after a `History` in the same allocation, so a size that is not a
// multiple of the strictest fundamental alignment would misalign it. The tag bits in a handle also
// rely on that address having its low bits clear.
static_assert(sizeof(History) % alignof(std::max_align_t) == 0);

// A text of the record: `len` bytes at `at` in its characters.
struct Span {
  uint32_t at;
  uint32_t len;
};

std::atomic<int64_t> liveRecords{0};

// Throws instead of truncating, since a wrapped offset would make a span point at the wrong
// characters.
uint32_t size32(std::size_t n) {
  if (n > std::numeric_limits<uint32_t>::max()) throw std::length_error("rate record too large");
  return static_cast<uint32_t>(n);
}

}  // namespace

struct RateRecord::Body {
  // What a listing and its answer read of every record first, together.
  uint32_t jsonSize;
  uint8_t flags;
  std::atomic<uint32_t> refs;
  DateTime validTo;  // with `hasValidTo`
  DateTime validFrom;
  DateTime createdAt;
  std::atomic<model::Rate*> rate;  // the fields as one `model::Rate`, made at the first use
  Span texts[model::kRateTexts];
  // Followed by the characters: the JSON form, a comma, then the texts whose JSON form is not
  // the text itself.

  const char* chars() const { return reinterpret_cast<const char*>(this + 1); }
  char* chars() { return reinterpret_cast<char*>(this + 1); }
  // Valid only when `flags` has `replacing`; otherwise the bytes before the body are not part of
  // the allocation.
  const History* history() const {
    return std::launder(reinterpret_cast<const History*>(this) - 1);
  }

  // The allocation starts at the `History` when there is one, so the flag has to be read before
  // the body is destroyed and that earlier address handed to `operator delete`. `previous` is not
  // released, because the link holds no count.
  static void destroy(Body* b) noexcept {
    void* start = b;
    if (b->flags & replacing) start = const_cast<History*>(b->history());
    delete b->rate.load(std::memory_order_acquire);
    b->~Body();
    ::operator delete(start);
    liveRecords.fetch_sub(1, std::memory_order_relaxed);
  }
};

RateRecord::RateRecord(const model::Rate& rate) : RateRecord(rate, nullptr, 0) {}

RateRecord::RateRecord(const model::Rate& rate, StoredRef previous, uint64_t change)
    : RateRecord(rate, &previous, change) {}

RateRecord::RateRecord(const model::Rate& rate, const StoredRef* previous, uint64_t change) {
  std::string json;
  json.reserve(384);
  platform::JsonWriter w(json, platform::JsonEscaping::Response);
  model::TextPlaces places;
  model::WriteJSON(w, rate, &places);

  const std::string_view texts[model::kRateTexts] = {
      rate.RateID,
      rate.Country,
      rate.City ? std::string_view(*rate.City) : std::string_view(),
      rate.Currency,
      rate.FullDay,
      rate.PartialDayMin8h,
      rate.ArrivalDay,
      rate.DepartureDay,
      rate.SourceRegulation,
      rate.CreatedBy,
      rate.RateChangeAttestationRef ? std::string_view(*rate.RateChangeAttestationRef)
                                    : std::string_view(),
  };
  // A text whose JSON string is the text itself between quotes (escaping only ever lengthens)
  // is read from the JSON; any other is kept after it.
  Span spans[model::kRateTexts];
  std::size_t extra = 0;
  for (std::size_t i = 0; i < model::kRateTexts; ++i) {
    const auto [begin, end] = places[i];
    const std::string_view t = texts[i];
    // `DE` renders as `"DE"`, 4 bytes = 2 + 2, so with `begin` 40 its span is {41, 2}. A text
    // `a"b` renders as `"a\"b"`, 6 bytes rather than 5, and takes the other branch.
    if (end - begin == t.size() + 2 &&
        (t.empty() || std::memcmp(json.data() + begin + 1, t.data(), t.size()) == 0)) {
      spans[i] = Span{size32(begin + 1), size32(t.size())};
    } else {
      // The 1 skips the comma: after a JSON form of 300 bytes the first kept text starts at 301,
      // and if it has 5 bytes the next starts at 306.
      spans[i] = Span{size32(json.size() + 1 + extra), size32(t.size())};
      extra += t.size();
    }
  }

  const std::size_t prefix = previous != nullptr ? sizeof(History) : 0;
  const std::size_t chars = json.size() + 1 + extra;
  // Checks the total before allocating, so a throw leaks nothing. It also bounds `json.size()`,
  // which is why the cast to `jsonSize` below needs no check.
  size32(chars);
  char* mem = static_cast<char*>(::operator new(prefix + sizeof(Body) + chars));
  Body* b = new (mem + prefix) Body{};
  b->validFrom = rate.ValidFrom;
  if (rate.ValidTo) b->validTo = *rate.ValidTo;
  b->createdAt = rate.CreatedAt;
  b->refs.store(1, std::memory_order_relaxed);
  b->jsonSize = static_cast<uint32_t>(json.size());
  b->rate.store(nullptr, std::memory_order_relaxed);
  b->flags = static_cast<uint8_t>((rate.City ? hasCity : 0) | (rate.ValidTo ? hasValidTo : 0) |
                                  (rate.RateChangeAttestationRef ? hasAttestation : 0) |
                                  (previous != nullptr ? replacing : 0));
  std::memcpy(b->chars(), json.data(), json.size());
  b->chars()[json.size()] = ',';
  for (std::size_t i = 0; i < model::kRateTexts; ++i) {
    b->texts[i] = spans[i];
    // Spans inside the JSON start at or before its end, so a larger offset marks a text that needs
    // its own copy.
    if (spans[i].at > json.size() && !texts[i].empty()) {
      std::memcpy(b->chars() + spans[i].at, texts[i].data(), texts[i].size());
    }
  }
  // The word is copied with its `replaces` tag, which tells `asOfReplaced` whether the chain goes
  // on beyond the previous record.
  if (previous != nullptr) new (mem) History{change, previous->ref};
  liveRecords.fetch_add(1, std::memory_order_relaxed);
  ref = reinterpret_cast<std::uintptr_t>(b) | (previous != nullptr ? replaces : 0);
}

// The copy constructor clears the `borrowed` tag and counts a holder, so assigning from a borrowed
// handle yields an ordinary one. Self-assignment leaves a borrowed handle borrowed.
RateRecord& RateRecord::operator=(const RateRecord& other) noexcept {
  if (this != &other) {
    RateRecord copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// The word moves with its tags, so a borrowed handle stays borrowed, and no count changes for the
// record moved in.
RateRecord& RateRecord::operator=(RateRecord&& other) noexcept {
  if (this != &other) {
    release();
    ref = std::exchange(other.ref, 0);
  }
  return *this;
}

void RateRecord::retain() const noexcept {
  if (ref != 0 && (ref & borrowed) == 0) body()->refs.fetch_add(1, std::memory_order_relaxed);
}

void RateRecord::release() noexcept {
  const std::uintptr_t r = std::exchange(ref, 0);
  if (r == 0 || (r & borrowed) != 0) return;
  Body* b = reinterpret_cast<Body*>(r & ~tagBits);
  // `fetch_sub` returns the count before the subtraction, so 1 means this was the last holder. The
  // acquire-release order makes the other holders' earlier accesses happen before the destruction.
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) Body::destroy(b);
}

// Counts a holder even when this handle is borrowed, and strips that tag; with it left on, `Drop`
// would give nothing back.
RateRecord::StoredRef RateRecord::Keep() const noexcept {
  body()->refs.fetch_add(1, std::memory_order_relaxed);
  StoredRef s;
  s.ref = ref & ~borrowed;
  return s;
}

// The store's own count must still be held here, or the record could be gone before `retain` adds
// to it.
RateRecord RateRecord::Share(StoredRef s) noexcept {
  RateRecord r;
  r.ref = s.ref;
  r.retain();
  return r;
}

void RateRecord::Drop(StoredRef s) noexcept {
  RateRecord r;
  r.ref = s.ref;  // takes over the store's count, and gives it up
}

int64_t RateRecord::Live() noexcept { return liveRecords.load(std::memory_order_relaxed); }

// Suppose C replaced B at change 9 and B replaced A at change 5. For change 7, C is too new (9 >
// 7) and B fits (5 <= 7); for change 3 the walk reaches A, whose missing `replaces` tag ends it. A
// change equal to the asked one counts as already made, so 9 gives C.
RateRecord RateRecord::asOfReplaced(uint64_t change) const noexcept {
  std::uintptr_t r = ref & ~borrowed;
  while ((r & replaces) != 0) {
    const History* h = reinterpret_cast<const Body*>(r & ~tagBits)->history();
    if (h->change <= change) break;
    r = h->previous;
  }
  return Borrowed(r);
}

std::string_view RateRecord::JSON() const noexcept { return {body()->chars(), body()->jsonSize}; }

std::string_view RateRecord::JSONAndComma() const noexcept {
  return {body()->chars(), body()->jsonSize + std::size_t{1}};
}

std::string_view RateRecord::text(RateText t) const noexcept {
  const Span s = body()->texts[static_cast<std::size_t>(t)];
  return {body()->chars() + s.at, s.len};
}

// The flag tells an absent city from a present but empty one; `CityKey` gives an empty text for
// both.
std::optional<std::string_view> RateRecord::City() const noexcept {
  if ((body()->flags & hasCity) == 0) return std::nullopt;
  return CityKey();
}

const DateTime& RateRecord::ValidFrom() const noexcept { return body()->validFrom; }

bool RateRecord::HasValidTo() const noexcept { return body()->flags & hasValidTo; }

std::optional<DateTime> RateRecord::ValidTo() const noexcept {
  if (!HasValidTo()) return std::nullopt;
  return body()->validTo;
}

const DateTime& RateRecord::CreatedAt() const noexcept { return body()->createdAt; }

std::optional<std::string_view> RateRecord::RateChangeAttestationRef() const noexcept {
  if ((body()->flags & hasAttestation) == 0) return std::nullopt;
  return text(RateText::RateChangeAttestationRef);
}

model::Rate RateRecord::Rate() const {
  auto optional = [](std::optional<std::string_view> t) {
    return t ? std::optional<std::string>(std::in_place, *t) : std::nullopt;
  };
  return model::Rate{.RateID = std::string(RateID()),
                     .Country = std::string(Country()),
                     .City = optional(City()),
                     .Currency = std::string(Currency()),
                     .FullDay = std::string(FullDay()),
                     .PartialDayMin8h = std::string(PartialDayMin8h()),
                     .ArrivalDay = std::string(ArrivalDay()),
                     .DepartureDay = std::string(DepartureDay()),
                     .ValidFrom = ValidFrom(),
                     .ValidTo = ValidTo(),
                     .SourceRegulation = std::string(SourceRegulation()),
                     .CreatedBy = std::string(CreatedBy()),
                     .CreatedAt = CreatedAt(),
                     .RateChangeAttestationRef = optional(RateChangeAttestationRef())};
}

// Needs no lock: threads that find no cached rate may each build one, and the exchange lets a
// single one in. A loser's copy is freed by its `unique_ptr`, and `expected` then holds the
// winner's pointer. The reference lasts as long as the record, since `destroy` frees it.
const model::Rate& RateRecord::fields() const {
  Body* b = body();
  if (const model::Rate* r = b->rate.load(std::memory_order_acquire)) return *r;
  auto made = std::make_unique<model::Rate>(Rate());
  model::Rate* expected = nullptr;
  if (b->rate.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
    return *made.release();
  }
  return *expected;  // another thread made it first
}

bool RateRecord::StartsAfter(const DateTime& t) const noexcept {
  return body()->validFrom.After(t);
}

// An end equal to `t` does not count as before it, and `validTo` means something only once the
// flag is checked.
bool RateRecord::EndsBefore(const DateTime& t) const noexcept {
  return HasValidTo() && body()->validTo.Before(t);
}

}  // namespace tarvex::store
