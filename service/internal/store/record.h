// RateRecord: a stored rate as a store hands it out, with its JSON form rendered once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "model/rate.h"
#include "platform/datetime.h"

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

  RateRecord(const RateRecord& other) noexcept : ref(other.ref) { retain(); }
  RateRecord(RateRecord&& other) noexcept : ref(other.ref) { other.ref = 0; }
  RateRecord& operator=(const RateRecord& other) noexcept;
  RateRecord& operator=(RateRecord&& other) noexcept;
  ~RateRecord() { release(); }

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

  // Same record, not merely equal fields.
  friend bool operator==(const RateRecord& a, const RateRecord& b) noexcept {
    return a.ref == b.ref;
  }

  struct Body;

  // StoredRef
  // A store's own reference to a record that it keeps (`Keeper::Store`): one plain pointer,
  // which the store copies in bulk without touching the record and turns back into a handle.
  class StoredRef {
   public:
    StoredRef() = default;  // uninitialised, so that arrays of them cost nothing to make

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
  // The record's address, with the lowest bit set for a record a store keeps: such handles are
  // copied and dropped without reading the record, which may be far away in memory.
  static constexpr std::uintptr_t keptByStore = 1;
  Body* body() const noexcept { return reinterpret_cast<Body*>(ref & ~keptByStore); }
  void retain() const noexcept;
  void release() noexcept;

  std::uintptr_t ref = 0;
};

}  // namespace tarvex::store
