// RateRecord: a stored rate as a store hands it out, with its JSON form rendered once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "model/rate.h"
#include "platform/base/datetime.h"

namespace tarvex::store {

// RateRecord
// A shared, immutable stored rate. Its JSON form (the object that `model::WriteJSON` writes) is
// rendered once, when the record is made, so that every answer naming the rate writes the same
// bytes; the fields are read back from it on request. A change to a stored rate (a retire, an
// attestation) makes a new record; the holders of the old one keep seeing the rate as it was.
//
// Copying a record copies one pointer. A record made by `RateRecord(rate)` counts its holders and
// lives while any holds it. A record made with `Keeper::Store` is owned by the store that made
// it: copies count nothing, so many threads can hold and copy it without writing to shared
// memory, and it lives exactly as long as its store (see `Memory`).
//
// Thread safety: a record never changes once made; any number of threads may read and copy
// handles to it at once. One handle object is not shared between threads that change it.
class RateRecord {
 public:
  enum class Keeper {
    Holders,  // freed when the last handle goes
    Store,    // freed by the store that made it, through `DestroyStoreRecord`
  };

  RateRecord() noexcept = default;
  // A record of `rate` that lives while a handle holds it.
  explicit RateRecord(const model::Rate& rate) : RateRecord(rate, Keeper::Holders) {}
  RateRecord(const model::Rate& rate, Keeper keeper);

  class StoredRef;
  // A store's record (`Keeper::Store`) of `rate` that takes the place of `previous` as the
  // rate's record at the store's change number `change`: see `AsOf`.
  // REQUIRES: `change` is larger than the change numbers of `previous` and of its own
  // predecessors.
  RateRecord(const model::Rate& rate, StoredRef previous, uint64_t change);

  RateRecord(const RateRecord& other) noexcept : ref(other.ref) { retain(); }
  RateRecord(RateRecord&& other) noexcept : ref(other.ref) { other.ref = 0; }
  RateRecord& operator=(const RateRecord& other) noexcept;
  RateRecord& operator=(RateRecord&& other) noexcept;
  ~RateRecord() {
    if ((ref & keptByStore) == 0) release();  // a store's record costs nothing to drop
  }

  explicit operator bool() const noexcept { return ref != 0; }

  // RateRecord::JSON()
  // The rate's JSON form: one compact object, as responses write it, without a line feed.
  // REQUIRES: the handle holds a record (as for every accessor below).
  std::string_view JSON() const noexcept;
  // The JSON form followed by a comma, as a listing joins all but its last rate.
  std::string_view JSONAndComma() const noexcept;

  // RateRecord::Rate()
  // The fields of the rate, exactly as the record was made from them.
  model::Rate Rate() const;

  // For code written against records as shared rates: a record of `*rate`, and the fields
  // through `*` and `->` (each a `Rate()`, made anew at every use).
  RateRecord(const std::shared_ptr<const model::Rate>& rate) : RateRecord(*rate) {}
  RateRecord(const std::shared_ptr<model::Rate>& rate) : RateRecord(*rate) {}
  struct Fields {
    model::Rate rate;
    const model::Rate* operator->() const noexcept { return &rate; }
  };
  model::Rate operator*() const { return Rate(); }
  Fields operator->() const { return Fields{Rate()}; }

  // The parts of the rate that stores test: its country, its city key (the city, or the empty
  // text when absent), and its validity range as instants.
  std::string_view Country() const noexcept;
  std::string_view CityKey() const noexcept;
  const platform::DateTime& ValidFrom() const noexcept;
  bool HasValidTo() const noexcept;
  // ValidFrom strictly after `t`.
  bool StartsAfter(const platform::DateTime& t) const noexcept;
  // The end of the range (ValidTo, or 9999-12-31 when open-ended) strictly before `t`.
  bool EndsBefore(const platform::DateTime& t) const noexcept;

  // RateRecord::AsOf()
  // The record that was the rate's record just after the store's change number `change`: this
  // one, unless it took the place of an earlier record at a later change; then, in the same
  // way, the one it replaced. A store's snapshot is a count of rates and a change number, and
  // this is how a reader of that snapshot sees each rate while later changes go on.
  RateRecord AsOf(uint64_t change) const noexcept {
    return (ref & replaces) == 0 ? FromStoredBits(ref) : asOfReplaced(change);
  }

  // RateRecord::Previous()
  // The record that this one took the place of, for a record made so; else an empty handle.
  RateRecord Previous() const noexcept;

  // Same record, not merely equal fields.
  friend bool operator==(const RateRecord& a, const RateRecord& b) noexcept {
    return a.ref == b.ref;
  }

  struct Body;

  // StoredRef
  // A store's own reference to a record that it keeps (`Keeper::Store`): one plain word,
  // which the store copies in bulk without touching the record and turns back into a handle.
  class StoredRef {
   public:
    StoredRef() = default;  // uninitialised, so that arrays of them cost nothing to make
    // The word itself, for a store that keeps references in atomic words.
    std::uintptr_t Bits() const noexcept { return ref; }
    static StoredRef FromBits(std::uintptr_t bits) noexcept {
      StoredRef s;
      s.ref = bits;
      return s;
    }

   private:
    friend class RateRecord;
    std::uintptr_t ref;
  };

  // RateRecord::Stored()
  // REQUIRES: the record was made with `Keeper::Store`.
  StoredRef Stored() const noexcept;
  static RateRecord FromStored(StoredRef ref) noexcept;

  // RateRecord::Destroy()
  // Frees a record made with `Keeper::Store`. REQUIRES: no handle to it is used afterwards.
  static void Destroy(StoredRef ref) noexcept;
  // Frees the record that `record` holds, made with `Keeper::Store`, and empties the handle.
  // REQUIRES: no other handle to it is used afterwards.
  static void Destroy(RateRecord&& record) noexcept;

 private:
  // A record of `rate`; with `previous`, one that takes its place (a `History` before it).
  RateRecord(const model::Rate& rate, Keeper keeper, const StoredRef* previous);

  // The record's address, with the lowest bit set for a record a store keeps: such handles are
  // copied and dropped without reading the record, which may be far away in memory. The next
  // bit marks a record that took the place of another, so that `AsOf` reads only those.
  static constexpr std::uintptr_t keptByStore = 1;
  static constexpr std::uintptr_t replaces = 2;
  static constexpr std::uintptr_t tagBits = keptByStore | replaces;
  Body* body() const noexcept { return reinterpret_cast<Body*>(ref & ~tagBits); }
  void retain() const noexcept;
  void release() noexcept;
  static RateRecord FromStoredBits(std::uintptr_t bits) noexcept {
    RateRecord r;
    r.ref = bits;
    return r;
  }
  RateRecord asOfReplaced(uint64_t change) const noexcept;

  std::uintptr_t ref = 0;
};

}  // namespace tarvex::store
