// The in-memory backend: the working store of the service. Rates live for the life of the
// process; every operation holds one lock while it reads or changes the stored rates (a new
// rate's record is made before the lock is taken). Built once by the entry point.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace tarvex::store {

// Memory
// A `RateStore` that keeps every rate in a table by its number, issues the ids PDR-1, PDR-2,
// … and refuses a rate whose validity range meets that of a stored rate of the same overlap key
// (country and city, both compared as bytes; an absent city counts as the empty one). A range
// runs from `ValidFrom` to `ValidTo`, both days included, or to 9999-12-31 when open-ended.
//
// Thread safety: every operation holds `mu` from its first to its last access of the state and
// returns records that no later operation changes, so callers need no locking. No operation
// does work under `mu` that grows with the store in one step, except that a listing copies one
// pointer per stored rate. The records it returns belong to the store and stay valid while it
// lives; copying them costs no shared write. The lock is not
// re-entrant. A `Memory` is neither copied nor moved, since it owns its lock; share it through the
// pointer `NewMemory` gives.
class Memory final : public RateStore {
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
  // Frees every record the store has made: no handle from it may be used afterwards.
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
  platform::Task<std::expected<RateRecord, platform::Error>> Retire(
      const platform::Context& ctx, std::string_view rateID, const platform::DateTime& validTo,
      std::string_view performedBy, const platform::DateTime& now) override;

 private:
  using StoredRef = RateRecord::StoredRef;

  // RateTable
  // The records by number: PDR-n at n-1. Grows in segments of doubling size, so a record's
  // place never moves and growing allocates one segment without copying or touching the others.
  class RateTable {
   public:
    std::size_t size() const { return count; }
    StoredRef& operator[](std::size_t i) { return place(i); }
    // Makes sure that the next `push_back` does not allocate (and so cannot fail).
    void reserveOne();
    // REQUIRES: `reserveOne` since the last `push_back`.
    void push_back(StoredRef ref) noexcept { place(count++) = ref; }
    // Copies the first `n` references to `out`. REQUIRES: n <= size().
    void copyTo(std::size_t n, StoredRef* out) const noexcept;

   private:
    static constexpr std::size_t firstSegment = 1024;
    StoredRef& place(std::size_t i) const noexcept;

    std::vector<std::unique_ptr<StoredRef[]>> segments;  // segment k holds firstSegment << k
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

  // Makes sure that the next push to `replaced` does not allocate. REQUIRES: holds `mu`.
  void roomToReplace();

  // The number n of a stored rate whose id is `rateID` ("PDR-n"), or 0.
  // REQUIRES: the caller holds `mu`.
  std::size_t numberOf(std::string_view rateID) const;

  // Invariants, while `mu` is free:
  // 1. `rates` holds the record of PDR-n at n-1, for exactly 1 <= n <= `seq`: ids are gapless.
  // 2. `seq` only grows: once a number is issued it is never issued again.
  // 3. `byKey` holds each number 1..`seq` under the hash of its rate's overlap key.
  // 4. No record is ever changed: it may have been handed out. A retire or an attestation
  //    stores a new record and keeps the old one in `replaced`, since handles to it may still
  //    be in use; the store frees all its records when it is destroyed.
  // 5. No two rates of one overlap key have ranges that meet.
  std::mutex mu;
  RateTable rates;                  // guarded by mu
  std::atomic<int64_t> seq = 0;     // written under mu; the last number issued, 0 at first
  KeyIndex byKey;                   // guarded by mu
  std::vector<StoredRef> replaced;  // guarded by mu
  const Clock clock;                // never changes; called under mu by List
};

// NewMemory()
// A new, empty in-memory store: no rates, `seq` 0, today (UTC) from the wall clock.
std::shared_ptr<Memory> NewMemory();

}  // namespace tarvex::store
