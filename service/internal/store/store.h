// The store contract: what every rate backend offers the HTTP API, and the errors it speaks.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/rate.h"
#include "platform/base/context.h"
#include "platform/base/datetime.h"
#include "platform/base/errors.h"
#include "platform/runtime/task.h"
#include "store/record.h"

namespace tarvex::store {

// No rate has the id. Text: "per_diem_rate: not found".
extern const platform::Error ErrNotFound;
// The validity range overlaps that of a stored rate of the same country and city.
// Text: "per_diem_rate: overlaps an existing active range for (country, city)".
extern const platform::Error ErrOverlap;
// The rate's last valid day lies before today (UTC). Text: "per_diem_rate: already retired".
extern const platform::Error ErrAlreadyRetired;

// The backend itself failed: its database was out of reach, did not answer in time, or answered
// with a fault of its own. A mark, not a message: its text is empty, so a backend returns
// `Wrap(<its own text>, ErrUnavailable)`, whose text is that alone. The request was not carried
// out because of the backend, not because of what it asked.
extern const platform::Error ErrUnavailable;
// The backend cannot serve as it is set up, whatever is retried: its database role lacks a
// privilege, say. A mark like `ErrUnavailable`, which it wraps: a backend returns
// `Wrap(<what to do about it>, ErrMisconfigured)`. An operator has to act.
extern const platform::Error ErrMisconfigured;
// A change went to the backend's database and the connection broke before its answer came: it
// may or may not have been stored. Wraps `ErrUnavailable`. Text: "per_diem_rate: outcome
// unknown: the connection to the database was lost after the change was sent; it may or may not
// have been stored".
extern const platform::Error ErrOutcomeUnknown;
// The backend could not be reached for the request (its database away, without a free
// connection slot, or every connection busy until the request's deadline); trying again later
// may succeed. Wraps `ErrUnavailable`; its own text is empty, like that of `ErrUnavailable`.
extern const platform::Error ErrTemporarilyUnavailable;

// TemporarilyUnavailable()
// `Wrap(text, ErrTemporarilyUnavailable)` that also says when trying again may succeed: `after`
// from now (a backend's next attempt to reach its database), rounded up to whole seconds, at
// least one and at most `kMostRetryAfter`.
platform::Error TemporarilyUnavailable(std::string_view text, std::chrono::nanoseconds after);
inline constexpr std::chrono::seconds kMostRetryAfter{60};

// RetryAfter()
// The seconds after which `err` says trying again may succeed: what `TemporarilyUnavailable`
// was given, else one second.
std::chrono::seconds RetryAfter(const platform::Error& err);

// No rate of the place covers the day asked for. Text: "per_diem_rate: no rate in force".
extern const platform::Error ErrNoRateInForce;

// ListFilter
// The selection of a listing.
struct ListFilter {
  std::string Country;      // only rates of this country; empty selects every country
  bool ActiveOnly = false;  // only rates whose ValidTo is absent or not before today (UTC)
};

// TableImport
// A table of proposed rates stored all at once or not at all (`RateStore::ImportTable`).
struct TableImport {
  std::vector<model::NewRateInput> Rows;
  // With a value (a day, 00:00 UTC): first, in the same step, each overlap key of the rows whose
  // open-ended rate started on or before the day before is retired to that day before.
  std::optional<platform::DateTime> SupersedeFrom;
  bool DryRun = false;  // every check and the answer, but nothing stored and no id used up
};

// RowRefusal
// A row of a table that a single create would have refused, with that create's error.
struct RowRefusal {
  std::size_t Row;  // index into `TableImport::Rows`
  platform::Error Err;
};

// TableOutcome
// What an import did, or would have done in a dry run. With refusals, nothing at all.
struct TableOutcome {
  std::vector<RateRecord> Created;  // one per row, in the rows' order, with their ids
  std::vector<RateRecord> Retired;  // the superseded rates with their new last day, by id
  std::vector<RowRefusal> Refused;  // in the rows' order; non-empty: nothing was stored
};

// OverlapsWithinTable()
// For each row, whether its range meets that of another row of the same overlap key (country
// and city key, as bytes). Ranges are closed; an open-ended one has no end. O(n log n).
std::vector<bool> OverlapsWithinTable(const std::vector<model::NewRateInput>& rows);

// DayBefore()
// 00:00 UTC of the day before the UTC day of `day`.
platform::DateTime DayBefore(const platform::DateTime& day);

// RateListing
// The rates of one listing, read in pieces: `Next` appends the next ones to `Records()`, so
// that the caller decides how much to read at a time and when to let other work go first. The
// records are those of one view of the store, whatever changes meanwhile. They stay valid
// while the listing lives (a copy of one lives on its own); a backend's listing may hold on to
// what it has read until then. A listing is moved, never copied.
class RateListing {
 public:
  // Cursor
  // A backend's side of a listing: appends to `out` what it reads of at most `steps` rates
  // (the rates it reads and leaves out count as well); false once it has read every rate.
  class Cursor {
   public:
    virtual ~Cursor() = default;
    virtual bool Next(std::vector<RateRecord>& out, std::size_t steps) = 0;
    // The same step for a backend that may have to wait for its rates (a database's next
    // chunk): true while more may follow, or the backend's failure. The default takes `Next`,
    // which never waits.
    virtual platform::Task<std::expected<bool, platform::Error>> Fetch(std::vector<RateRecord>& out,
                                                                       std::size_t steps);
  };

  RateListing() = default;
  // A listing whose records are all there already.
  explicit RateListing(std::vector<RateRecord> all) noexcept : records(std::move(all)) {}
  // A listing read through `cursor`; `expected` records are room enough for all of them.
  RateListing(std::unique_ptr<Cursor> cursor, std::size_t expected);

  // RateListing::Next()
  // Reads at most `steps` further rates; false once every rate has been read.
  bool Next(std::size_t steps) {
    if (cursor == nullptr) return false;
    if (cursor->Next(records, steps)) return true;
    done = true;
    return false;
  }
  bool Done() const noexcept { return cursor == nullptr || done; }

  // RateListing::Fetch()
  // As `Next`, awaiting the backend when it has to wait; every backend's listing is read this
  // way. An error ends the listing: what was read before it stays, nothing follows.
  platform::Task<std::expected<bool, platform::Error>> Fetch(std::size_t steps);

  // RateListing::Forget()
  // Lets go of the records read so far, for a reader that has used them (sent them on): a
  // listing read this way holds one piece at a time, not the whole list.
  void Forget() noexcept { records.clear(); }

  // The rates read so far, sorted by id byte-wise.
  const std::vector<RateRecord>& Records() const noexcept { return records; }

 private:
  std::unique_ptr<Cursor> cursor;  // declared first, so that it goes after the records
  std::vector<RateRecord> records;
  bool done = false;
};

// RateStore
// A rate backend. Every implementation is safe for concurrent calls without outside locking.
// What is passed in is copied; what comes back is a `RateRecord` that no later call changes.
// Every operation takes the request's context first. A sentinel error may come back wrapped;
// test for it with `platform::Is`. Any other error is a failure of the backend; one that is
// the backend's own (not the request's) reaches `ErrUnavailable`.
//
// Every operation is a task: awaiting it runs it, and one that waits for its backend (a
// database round trip) suspends its awaiter instead of blocking the thread; it may finish on
// another thread. The arguments are references the task keeps until it finishes, so await it
// in the expression that calls it.
class RateStore {
 public:
  RateStore() = default;
  RateStore(const RateStore&) = delete;
  RateStore& operator=(const RateStore&) = delete;
  virtual ~RateStore() = default;

  // RateStore::AttachAttestation()
  // Records `ref` as the attestation of a change of the rate `rateID`. Errors: `ErrNotFound`;
  // a plain error when `ref` is not "sha256:" and 64 lower-case hex digits.
  virtual platform::Task<platform::Error> AttachAttestation(const platform::Context& ctx,
                                                            std::string_view rateID,
                                                            std::string_view ref) = 0;

  // RateStore::Create()
  // Stores a rate made from `in`, `createdBy` and `now` under a newly issued id and returns it.
  // Does not validate `in`. Errors: `ErrOverlap`.
  virtual platform::Task<std::expected<RateRecord, platform::Error>> Create(
      const platform::Context& ctx, const model::NewRateInput& in, std::string_view createdBy,
      const platform::DateTime& now) = 0;

  // RateStore::Get()
  // The rate whose id equals `rateID` byte for byte. Errors: `ErrNotFound`.
  virtual platform::Task<std::expected<RateRecord, platform::Error>> Get(
      const platform::Context& ctx, std::string_view rateID) = 0;

  // RateStore::List()
  // Every rate that passes `f`, sorted by id byte-wise; an empty list when none does.
  virtual platform::Task<std::expected<std::vector<RateRecord>, platform::Error>> List(
      const platform::Context& ctx, const ListFilter& f) = 0;

  // RateStore::ListInPieces()
  // The same rates as `List`, as a listing that the caller reads in pieces (`RateListing`).
  // A backend that reads a listing whole (a database's answer) gives it whole, as this
  // default does; one that can walk its rates in steps gives a cursor.
  virtual platform::Task<std::expected<RateListing, platform::Error>> ListInPieces(
      const platform::Context& ctx, const ListFilter& f);

  // RateStore::Retire()
  // Gives the rate `rateID` the last valid day `validTo` and returns the updated rate. Errors:
  // `ErrNotFound`; `ErrAlreadyRetired` when its ValidTo lies before today (UTC) of `now`; a
  // plain error when `validTo` lies before its ValidFrom; `ErrOverlap` when the longer range
  // would meet another rate of the same country and city.
  virtual platform::Task<std::expected<RateRecord, platform::Error>> Retire(
      const platform::Context& ctx, std::string_view rateID, const platform::DateTime& validTo,
      std::string_view performedBy, const platform::DateTime& now) = 0;

  // RateStore::InForce()
  // The rate of `country` and `city` whose range holds the instant `on`; when `city` has none
  // (or is absent), the rate of `country` without a city that holds it. Errors:
  // `ErrNoRateInForce`. A backend that does not offer it fails with `ErrUnavailable`.
  virtual platform::Task<std::expected<RateRecord, platform::Error>> InForce(
      const platform::Context& ctx, std::string_view country,
      const std::optional<std::string>& city, const platform::DateTime& on);

  // RateStore::ImportTable()
  // Stores every row of `t` as `Create` would, with `createdBy` and `now`, in one step that no
  // reader sees half of, after the supersession of `t.SupersedeFrom`; or, when a row overlaps
  // a stored rate (after that supersession) or another row, nothing: the outcome then names
  // every such row with `ErrOverlap`, and no id is used up. Ids are issued in the rows' order
  // without gaps. Does not validate the rows. Other errors: the backend's own; nothing stored.
  virtual platform::Task<std::expected<TableOutcome, platform::Error>> ImportTable(
      const platform::Context& ctx, const TableImport& t, std::string_view createdBy,
      const platform::DateTime& now);
};

}  // namespace tarvex::store
