// RateRecord: a stored rate as a store hands it out, with its JSON form rendered once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "model/rate.h"
#include "platform/base/datetime.h"

namespace tarvex::store {

// RateRecord
// A shared, immutable stored rate. Its JSON form (the object that `model::WriteJSON` writes) is
// rendered once, when the record is made, so that every answer naming the rate writes the same
// bytes. The fields are kept beside it: each text as a span of the JSON where its JSON form is
// the text itself, else as a copy of its own, and the date-times as values. A change to a
// stored rate (a retire, an attestation) makes a new record; the holders of the old one keep
// seeing the rate as it was.
//
// A handle counts its record's holders, and the record lives while any holds it; copying a
// handle copies one pointer and adds one to the count. A store keeps its own reference as a
// `StoredRef`, which counts as one holder. A borrowed handle (`Borrow`) counts nothing: it is
// valid only while something else keeps the record, as a store's listing does for the handles
// it gives out; a copy of a borrowed handle is an ordinary one, so it may outlive the listing.
//
// Thread safety: a record never changes once made; any number of threads may read and copy
// handles to it at once. One handle object is not shared between threads that change it.
class RateRecord {
 public:
  RateRecord() noexcept = default;
  // A record of `rate`, held by this handle alone.
  explicit RateRecord(const model::Rate& rate);

  class StoredRef;
  // A record of `rate` that takes the place of `previous` as the rate's record at the store's
  // change number `change`: see `AsOf`. It does not keep `previous` alive.
  // REQUIRES: `change` is larger than the change numbers of `previous` and of its own
  // predecessors.
  RateRecord(const model::Rate& rate, StoredRef previous, uint64_t change);

  // For code written against records as shared rates: a record of `*rate`.
  RateRecord(const std::shared_ptr<const model::Rate>& rate) : RateRecord(*rate) {}
  RateRecord(const std::shared_ptr<model::Rate>& rate) : RateRecord(*rate) {}

  RateRecord(const RateRecord& other) noexcept : ref(other.ref & ~borrowed) { retain(); }
  RateRecord(RateRecord&& other) noexcept : ref(std::exchange(other.ref, 0)) {}
  RateRecord& operator=(const RateRecord& other) noexcept;
  RateRecord& operator=(RateRecord&& other) noexcept;
  ~RateRecord() {
    if ((ref & borrowed) == 0) release();  // a borrowed handle costs nothing to drop
  }

  explicit operator bool() const noexcept { return ref != 0; }

  // RateRecord::JSON()
  // The rate's JSON form: one compact object, as responses write it, without a line feed.
  // REQUIRES: the handle holds a record (as for every accessor below).
  std::string_view JSON() const noexcept;
  // The JSON form followed by a comma, as a listing joins all but its last rate.
  std::string_view JSONAndComma() const noexcept;

  // The fields, exactly as the record was made from them. None allocates.
  std::string_view RateID() const noexcept { return text(model::RateText::RateID); }
  std::string_view Country() const noexcept { return text(model::RateText::Country); }
  std::optional<std::string_view> City() const noexcept;
  // The city, or the empty text when absent: the city's part of the overlap key.
  std::string_view CityKey() const noexcept { return text(model::RateText::City); }
  std::string_view Currency() const noexcept { return text(model::RateText::Currency); }
  std::string_view FullDay() const noexcept { return text(model::RateText::FullDay); }
  std::string_view PartialDayMin8h() const noexcept {
    return text(model::RateText::PartialDayMin8h);
  }
  std::string_view ArrivalDay() const noexcept { return text(model::RateText::ArrivalDay); }
  std::string_view DepartureDay() const noexcept { return text(model::RateText::DepartureDay); }
  const platform::DateTime& ValidFrom() const noexcept;
  bool HasValidTo() const noexcept;
  std::optional<platform::DateTime> ValidTo() const noexcept;
  std::string_view SourceRegulation() const noexcept {
    return text(model::RateText::SourceRegulation);
  }
  std::string_view CreatedBy() const noexcept { return text(model::RateText::CreatedBy); }
  const platform::DateTime& CreatedAt() const noexcept;
  std::optional<std::string_view> RateChangeAttestationRef() const noexcept;

  // RateRecord::Rate()
  // The fields as a `model::Rate` of the caller's own.
  model::Rate Rate() const;

  // The fields as one `model::Rate` through `*` and `->`: made at the first use and kept
  // with the record, so later uses cost a pointer.
  const model::Rate& operator*() const { return fields(); }
  const model::Rate* operator->() const { return &fields(); }

  // ValidFrom strictly after `t`.
  bool StartsAfter(const platform::DateTime& t) const noexcept;
  // ValidTo strictly before `t`. An open-ended range has no end: it never ends before
  // any instant.
  bool EndsBefore(const platform::DateTime& t) const noexcept;

  // RateRecord::AsOf()
  // The record that was the rate's record just after the store's change number `change`, as a
  // borrowed handle: this one, unless it took the place of an earlier record at a later change;
  // then, in the same way, the one it replaced. A store's snapshot is a count of rates and a
  // change number, and this is how a reader of that snapshot sees each rate while later
  // changes go on. REQUIRES: the store still keeps every record this walks through.
  RateRecord AsOf(uint64_t change) const noexcept {
    return (ref & replaces) == 0 ? Borrowed(ref) : asOfReplaced(change);
  }

  // Same record, not merely equal fields.
  friend bool operator==(const RateRecord& a, const RateRecord& b) noexcept {
    return (a.ref & ~borrowed) == (b.ref & ~borrowed);
  }

  // The number of records alive in the process: a count for tests and benchmarks of what
  // stores keep.
  static int64_t Live() noexcept;

  struct Body;

  // StoredRef
  // A store's own reference to a record: one plain word, which the store keeps in atomic
  // words and turns back into handles. It counts as one holder of the record until `Drop`.
  class StoredRef {
   public:
    StoredRef() = default;  // uninitialised, so that arrays of them cost nothing to make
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

  // RateRecord::Keep()
  // A reference for the store that keeps this record: one more holder.
  // REQUIRES: the handle holds a record.
  StoredRef Keep() const noexcept;
  // An ordinary handle to the record that `s` keeps.
  static RateRecord Share(StoredRef s) noexcept;
  // A borrowed handle to the record that `s` keeps: valid while the store keeps it.
  static RateRecord Borrow(StoredRef s) noexcept { return Borrowed(s.ref); }
  // Gives up the store's reference: the record goes once no handle holds it either.
  static void Drop(StoredRef s) noexcept;

 private:
  // The record's address with two tag bits. `borrowed` marks a handle that counts nothing;
  // `replaces` a record that took the place of another, so that `AsOf` reads only those.
  static constexpr std::uintptr_t borrowed = 1;
  static constexpr std::uintptr_t replaces = 2;
  static constexpr std::uintptr_t tagBits = borrowed | replaces;

  RateRecord(const model::Rate& rate, const StoredRef* previous, uint64_t change);
  Body* body() const noexcept { return reinterpret_cast<Body*>(ref & ~tagBits); }
  std::string_view text(model::RateText t) const noexcept;
  const model::Rate& fields() const;
  void retain() const noexcept;
  void release() noexcept;
  static RateRecord Borrowed(std::uintptr_t bits) noexcept {
    RateRecord r;
    r.ref = bits | borrowed;
    return r;
  }
  RateRecord asOfReplaced(uint64_t change) const noexcept;

  std::uintptr_t ref = 0;
};

}  // namespace tarvex::store
