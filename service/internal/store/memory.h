// The in-memory backend: the working store of the service. Rates live for the life of the
// process; every operation holds one lock while it reads or changes the stored rates (a new
// rate's record is made before the lock is taken). Built once by the entry point.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/store.h"

namespace tarvex::store {

// Memory
// A `RateStore` that keeps every rate in a hash map under its id, issues the ids PDR-1, PDR-2,
// … and refuses a rate whose validity range meets that of a stored rate of the same overlap key
// (country and city, both compared as bytes; an absent city counts as the empty one). A range
// runs from `ValidFrom` to `ValidTo`, both days included, or to 9999-12-31 when open-ended.
//
// Thread safety: every operation holds `mu` from its first to its last access of the state and
// returns records that no later operation changes, so callers need no locking. The lock is not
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
  // Text hash usable with `std::string` keys and `std::string_view` probes alike.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  using RateMap = std::unordered_map<std::string, RateRecord, TextHash, std::equal_to<>>;

  // Overlap key: the country and the city key (the city, or empty when absent).
  struct OverlapKey {
    std::string country;
    std::string city;
  };
  struct OverlapKeyView {
    std::string_view country;
    std::string_view city;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(OverlapKeyView k) const noexcept;
    std::size_t operator()(const OverlapKey& k) const noexcept {
      return (*this)(OverlapKeyView{k.country, k.city});
    }
  };
  struct KeyEqual {
    using is_transparent = void;
    static OverlapKeyView view(const OverlapKey& k) { return {k.country, k.city}; }
    static OverlapKeyView view(OverlapKeyView k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      OverlapKeyView x = view(a), y = view(b);
      return x.country == y.country && x.city == y.city;
    }
  };
  // Every stored rate of one overlap key, as pointers to its record's place in `rates`.
  using KeyIndex =
      std::unordered_map<OverlapKey, std::vector<const RateRecord*>, KeyHash, KeyEqual>;

  // checkOverlap()
  // `ErrOverlap` when the range of `in` meets the range of any rate in `existing` of its overlap
  // key, retired ones included; else no error. Changes nothing; looks only at that key's rates.
  // REQUIRES: the caller holds `mu`.
  static platform::Error checkOverlap(const KeyIndex& existing, const model::NewRateInput& in);

  // Invariants, while `mu` is free:
  // 1. Every rate in `rates` is stored under its `RateID`, and that id is "PDR-n" for some
  //    1 <= n <= `seq`; the ids in use are exactly PDR-1 to PDR-`seq`.
  // 2. `seq` only grows: once a number is issued it is never issued again.
  // 3. `byKey` holds, under each overlap key, one pointer to the place of each record of `rates`
  //    with that key and nothing else. The pointers stay valid because no rate is ever removed
  //    from `rates` and its nodes do not move when it rehashes; a new record of a rate takes the
  //    place of the old one.
  // 4. No record in `rates` is ever changed: it may have been handed out.
  // 5. No two rates of one overlap key have ranges that meet.
  std::mutex mu;
  RateMap rates;      // guarded by mu
  int64_t seq = 0;    // guarded by mu; the last number issued, 0 before the first creation
  KeyIndex byKey;     // guarded by mu
  const Clock clock;  // never changes; called under mu by List
};

// NewMemory()
// A new, empty in-memory store: no rates, `seq` 0, today (UTC) from the wall clock.
std::shared_ptr<Memory> NewMemory();

}  // namespace tarvex::store
