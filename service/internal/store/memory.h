// The in-memory backend: the working store of the service. Rates live for the life of the
// process; every operation holds one lock while it reads or changes the stored rates (a new
// rate's record is made before the lock is taken), except that a listing holds it only to take
// its view of the store. Built once by the entry point.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/census.h"
#include "store/store.h"

namespace tarvex::store {

// Memory
// A `RateStore` that keeps every rate in a table by its number, issues the ids PDR-1, PDR-2,
// … and refuses a rate whose validity range meets that of a stored rate of the same overlap key
// (country and city, both compared as bytes; an absent city counts as the empty one). A range
// runs from `ValidFrom` to `ValidTo`, both days included, or without end when open-ended.
//
// Thread safety: every operation holds `mu` from its first to its last access of the state,
// except that a listing takes its view of the store (the number of rates and of changes) under
// `mu` and then reads the records without it, each as it was in that view, in pieces as its
// caller asks (`ListInPieces`); the caller decides when to let other work go first. Operations
// return records that no later operation changes, so callers need no locking. No operation
// does work under `mu` that grows with the store. The lock is not re-entrant. A `Memory` is
// neither copied nor moved, since it owns its lock; share it through the pointer `NewMemory`
// gives.
//
// Memory: a retire or an attestation replaces the rate's record. The store lets go of the
// replaced one once no listing begun before the change is still alive (a listing holds the
// records of its view until it goes, answer included); a handle to it keeps it until the
// handle goes. So the store holds one record per rate, plus those replaced while the oldest
// living listing has been alive: a list answer that its client does not take holds them for
// as long as its connection stays open.
class Memory final : public RateStore, public Census, public std::enable_shared_from_this<Memory> {
 public:
  // Where `List` reads the current instant from.
  using Clock = std::function<platform::DateTime()>;

  // An empty store whose listings take today (UTC) from the wall clock.
  Memory();
  // An empty store whose listings take the current instant from `clock` at each call (tests
  // pin "today" this way). REQUIRES: `clock` is safe to call from several threads at once.
  explicit Memory(Clock clock);

  Memory(Memory&&) = delete;
  Memory& operator=(Memory&&) = delete;
  // Lets go of every record; handles to them keep theirs.
  ~Memory() override;

  // Memory::AttachAttestationSync()
  // Gives the rate `rateID` a new record whose `RateChangeAttestationRef` is `ref`, replacing
  // any earlier one; nothing else changes. The id is looked up first: an unknown id gives
  // `ErrNotFound`, whatever `ref` is. Then a `ref` that is not "sha256:" and 64 lower-case hex
  // digits gives a plain error that names that form. The service itself never calls this.
  platform::Error AttachAttestationSync(const platform::Context& ctx, std::string_view rateID,
                                        std::string_view ref);

  // Memory::CreateSync()
  // Stores the rate made from `in` (fields copied unchanged), `createdBy` and `now` under the
  // next id and returns its record. Errors: `ErrOverlap`, after which nothing is stored and no
  // id is used up.
  std::expected<RateRecord, platform::Error> CreateSync(const platform::Context& ctx,
                                                        const model::NewRateInput& in,
                                                        std::string_view createdBy,
                                                        const platform::DateTime& now);

  // Memory::GetSync()
  // The record of the rate whose id is `rateID` byte for byte. Errors: `ErrNotFound`.
  std::expected<RateRecord, platform::Error> GetSync(const platform::Context& ctx,
                                                     std::string_view rateID);

  // Memory::ListSync()
  // The records of the rates of `f.Country` (every country when empty), with `f.ActiveOnly`
  // only those whose `ValidTo` is absent or not before today (UTC) of the clock, read at each
  // call. Sorted by id as bytes, so PDR-10 comes before PDR-2. Never fails.
  std::expected<std::vector<RateRecord>, platform::Error> ListSync(const platform::Context& ctx,
                                                                   const ListFilter& f);

  // Memory::ListingSync()
  // The same rates as a listing read in pieces: its view of the store is taken now (and today
  // (UTC) read from the clock); the records of that view are read without the lock as the
  // caller asks for them, whatever changes meanwhile. The listing holds the records it reads
  // and those replaced after its view until it goes, and the store itself when the store is
  // shared (as `NewMemory` gives it). REQUIRES: a store that is not shared outlives it.
  RateListing ListingSync(const ListFilter& f);

  // Memory::RetireSync()
  // Gives the rate `rateID` a new record whose `ValidTo` is `validTo` and returns it.
  // The tests, in this order: `ErrNotFound` for an unknown id; `ErrAlreadyRetired` when its
  // `ValidTo` lies before today (UTC) of `now`; the plain error "retire: valid_to YYYY-MM-DD is
  // before valid_from YYYY-MM-DD" when `validTo` lies before its `ValidFrom`; `ErrOverlap` when
  // the new range meets the range of another rate of the same overlap key. On every error the
  // rate is unchanged. `performedBy` is not recorded.
  std::expected<RateRecord, platform::Error> RetireSync(const platform::Context& ctx,
                                                        std::string_view rateID,
                                                        const platform::DateTime& validTo,
                                                        std::string_view performedBy,
                                                        const platform::DateTime& now);

  // Memory::InForceSync()
  // The rate of `country` and `city` (else of `country` without a city) whose range holds
  // `on`, read under `mu`. Errors: `ErrNoRateInForce`. (memory_tables.cpp)
  std::expected<RateRecord, platform::Error> InForceSync(const platform::Context& ctx,
                                                         std::string_view country,
                                                         const std::optional<std::string>& city,
                                                         const platform::DateTime& on);

  // Memory::ImportTableSync()
  // The supersession, the checks of every row and the storing of all of them (or, with
  // refusals or a dry run, of none), under `mu` in one step: a listing sees the register
  // wholly before or wholly after. (memory_tables.cpp)
  std::expected<TableOutcome, platform::Error> ImportTableSync(const platform::Context& ctx,
                                                               const TableImport& t,
                                                               std::string_view createdBy,
                                                               const platform::DateTime& now);

  // Memory::CountSync()
  // The stored rates by state, today (UTC) read from the clock: those an active-only listing
  // would list, and the others. Read under `mu` from counts the changes keep (`tally`), so it
  // costs no pass over the rates. Never fails. (The census's `CountRates`.)
  RateCensus CountSync();
  platform::Task<std::expected<RateCensus, platform::Error>> CountRates(
      const platform::Context& ctx) override;

  // The contract's operations: each finishes at once with what its `...Sync` form returns.
  platform::Task<platform::Error> AttachAttestation(const platform::Context& ctx,
                                                    std::string_view rateID,
                                                    std::string_view ref) override;
  platform::Task<std::expected<RateRecord, platform::Error>> Create(
      const platform::Context& ctx, const model::NewRateInput& in, std::string_view createdBy,
      const platform::DateTime& now) override;
  platform::Task<std::expected<RateRecord, platform::Error>> Get(const platform::Context& ctx,
                                                                 std::string_view rateID) override;
  platform::Task<std::expected<std::vector<RateRecord>, platform::Error>> List(
      const platform::Context& ctx, const ListFilter& f) override;
  platform::Task<std::expected<RateListing, platform::Error>> ListInPieces(
      const platform::Context& ctx, const ListFilter& f) override;
  platform::Task<std::expected<RateRecord, platform::Error>> Retire(
      const platform::Context& ctx, std::string_view rateID, const platform::DateTime& validTo,
      std::string_view performedBy, const platform::DateTime& now) override;
  platform::Task<std::expected<RateRecord, platform::Error>> InForce(
      const platform::Context& ctx, std::string_view country,
      const std::optional<std::string>& city, const platform::DateTime& on) override;
  platform::Task<std::expected<TableOutcome, platform::Error>> ImportTable(
      const platform::Context& ctx, const TableImport& t, std::string_view createdBy,
      const platform::DateTime& now) override;

 private:
  // The hash under which `byKey` keeps the rates of an overlap key.
  static uint32_t overlapKeyHash(std::string_view country, std::string_view city);

  using StoredRef = RateRecord::StoredRef;

  // RateTable
  // The stored references by number: PDR-n at n-1. Grows in segments of doubling size, so a
  // place never moves and growing allocates one segment without copying or touching the others.
  // Each place is an atomic word: it is changed under `mu` and read by listings without it.
  // The segments' addresses sit in a fixed array, written under `mu` before any number that
  // lies in them is issued, so a reader of issued numbers finds them without the lock.
  class RateTable {
   public:
    RateTable() = default;
    RateTable(const RateTable&) = delete;
    RateTable& operator=(const RateTable&) = delete;

    std::size_t size() const { return count; }
    StoredRef load(std::size_t i) const noexcept {
      return StoredRef::FromBits(std::atomic_ref(place(i)).load(std::memory_order_acquire));
    }
    void store(std::size_t i, StoredRef ref) noexcept {
      std::atomic_ref(place(i)).store(ref.Bits(), std::memory_order_release);
    }
    // Makes sure that the next `push_back` does not allocate (and so cannot fail).
    void reserveOne();
    // REQUIRES: `reserveOne` since the last `push_back`.
    void push_back(StoredRef ref) noexcept { store(count++, ref); }

   private:
    static constexpr std::size_t firstSegment = 1024;
    static constexpr std::size_t maxSegments = 32;  // more places than numbers of 32 bits
    std::uintptr_t& place(std::size_t i) const noexcept;

    std::array<std::unique_ptr<std::uintptr_t[]>, maxSegments> segments;  // k: firstSegment << k
    std::size_t used = 0;                                                 // segments allocated
    std::size_t count = 0;
    std::size_t capacity = 0;
  };

  // KeyIndex
  // The rate numbers by the hash of their overlap key: open addressing with the hash stored
  // beside each number. It grows without a pause: a larger table is made (zeroed lazily by the
  // system) and the old one's entries move over a few at each insertion, both being searched
  // meanwhile. An entry may therefore be visited twice; it is never missed.
  class KeyIndex {
   public:
    KeyIndex() = default;
    KeyIndex(const KeyIndex&) = delete;
    KeyIndex& operator=(const KeyIndex&) = delete;
    ~KeyIndex();

    // Calls `f(number)` for the numbers stored under `hash` (and perhaps under other keys of
    // the same hash) until it returns true; whether one did.
    template <class F>
    bool any(uint32_t hash, F&& f) const;
    // Makes sure that the next `insert` does not allocate (and so cannot fail).
    void reserveOne();
    // REQUIRES: `reserveOne` since the last `insert`; number > 0.
    void insert(uint32_t hash, uint32_t number) noexcept;

   private:
    struct Slot {
      uint32_t hash;
      uint32_t number;  // 0: empty
    };
    static void put(Slot* table, std::size_t mask, Slot s) noexcept;

    Slot* table = nullptr;  // the current table, mask + 1 slots
    std::size_t mask = 0;
    Slot* old = nullptr;  // the table before the last growth, while its entries move over
    std::size_t oldMask = 0;
    std::size_t moved = 0;  // old's slots before this one have been moved
    std::size_t count = 0;  // entries, each counted once
  };

  // checkOverlap()
  // `ErrOverlap` when the range of `in` meets the range of any stored rate of its overlap key,
  // retired ones included; else no error. Changes nothing; looks only at that key's rates.
  // REQUIRES: the caller holds `mu`.
  platform::Error checkOverlap(uint32_t hash, const model::NewRateInput& in);

  // Stores `updated` as the new record of PDR-n, in place of the current one, which waits in
  // `replaced` until no listing can read it, and returns it. Either the change is made whole
  // or it throws and nothing changed. REQUIRES: the caller holds `mu`.
  RateRecord replace(std::size_t n, const model::Rate& updated);

  // Pin
  // A living listing's view (`changes` when it began), in `pins` from the oldest to the newest.
  struct Pin {
    uint64_t view = 0;
    Pin* older = nullptr;
    Pin* newer = nullptr;
  };
  // REQUIRES: the caller holds `mu`.
  void pin(Pin& p) noexcept;
  void unpin(Pin& p) noexcept;

  // A replaced record, kept while a listing whose view is older than `change` may read it.
  struct Replaced {
    uint64_t change;  // the change that replaced it
    StoredRef ref;
  };
  // Takes off `replaced`, into `out`, up to `out.size()` records that no living listing can
  // read; how many. The caller lets go of them after releasing `mu`, since freeing costs.
  // REQUIRES: the caller holds `mu`.
  template <std::size_t N>
  std::size_t takeUnread(std::array<StoredRef, N>& out) noexcept;
  template <std::size_t N>
  static void letGo(const std::array<StoredRef, N>& refs, std::size_t count) noexcept;

  // How many replaced records a change lets go of at most, after its own lock: more than the
  // one it adds, so that what listings held back drains.
  static constexpr std::size_t kLetGoPerChange = 4;
  // What `RetireSync` does under `mu`; the records it takes off `replaced` go to `unread`.
  std::expected<RateRecord, platform::Error> retireLocked(
      std::string_view rateID, const platform::DateTime& validTo, const platform::DateTime& now,
      std::array<StoredRef, kLetGoPerChange>& unread, std::size_t& count);

  // EndTally
  // The stored rates counted by their last day, so that a census costs no pass over them: all
  // of them, those with a last day by its UTC day, and how many of those end before the day
  // last asked about. Asking about a later day walks only the days in between.
  class EndTally {
   public:
    // Counts a rate whose last day is `end` (none: open-ended). On failure nothing changed.
    void Add(const std::optional<platform::DateTime>& end);
    // Stops counting one. REQUIRES: counted with the same `end`.
    void Remove(const std::optional<platform::DateTime>& end) noexcept;
    // REQUIRES: `today` is 00:00 UTC of a day.
    RateCensus Count(const platform::DateTime& today);

   private:
    static int64_t dayOf(const platform::DateTime& t);  // days since 0001-01-01, UTC
    int64_t total = 0;
    std::map<int64_t, int64_t> ending;                  // rates with a last day, by its day
    int64_t day = std::numeric_limits<int64_t>::min();  // the day `before` counts up to
    int64_t before = 0;  // the rates in `ending` whose day lies before `day`
  };

  class Listing;

  // The number n of a stored rate whose id is `rateID` ("PDR-n"), or 0.
  // REQUIRES: the caller holds `mu`.
  std::size_t numberOf(std::string_view rateID) const;

  // Invariants, while `mu` is free:
  // 1. `rates` holds the record of PDR-n at n-1, for exactly 1 <= n <= `seq`: ids are gapless.
  // 2. `seq` only grows: once a number is issued it is never issued again.
  // 3. `byKey` holds each number 1..`seq` under the hash of its rate's overlap key.
  // 4. No record is ever changed: it may have been handed out. A retire or an attestation
  //    stores a new record that names the old one and the change number `changes` it was made
  //    at, since listings begun before it still see the old one. The old one waits in
  //    `replaced` (in the order of the changes) while the oldest pin's view is older than that
  //    change, then the store lets go of it; handles count on their own.
  // 5. No two rates of one overlap key have ranges that meet.
  // 6. `pins` holds the views of the living listings, oldest first (views only grow).
  std::mutex mu;
  RateTable rates;                // changed under mu; its places read by listings without it
  std::atomic<int64_t> seq = 0;   // written under mu; the last number issued, 0 at first
  KeyIndex byKey;                 // guarded by mu
  uint64_t changes = 0;           // guarded by mu; retires and attestations so far
  std::deque<Replaced> replaced;  // guarded by mu
  Pin* oldestPin = nullptr;       // guarded by mu: `pins`, linked from the oldest
  Pin* newestPin = nullptr;       // guarded by mu
  EndTally tally;                 // guarded by mu; counts what `rates` holds now
  const Clock clock;              // never changes; called under mu by listings
};

// In the header, so that every file of the store's operations (memory.cpp, memory_tables.cpp)
// can search the index with a lambda of its own.
template <class F>
bool Memory::KeyIndex::any(uint32_t hash, F&& f) const {
  for (const auto& [t, m] : {std::pair{table, mask}, std::pair{old, oldMask}}) {
    if (t == nullptr) continue;
    for (std::size_t i = hash & m; t[i].number != 0; i = (i + 1) & m) {
      if (t[i].hash == hash && f(t[i].number)) return true;
    }
  }
  return false;
}

// NewMemory()
// A new, empty in-memory store: no rates, `seq` 0, today (UTC) from the wall clock.
std::shared_ptr<Memory> NewMemory();

}  // namespace tarvex::store
