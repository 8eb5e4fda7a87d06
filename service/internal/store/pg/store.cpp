#include "store/pg/store.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <utility>

#include "platform/base/quote.h"
#include "platform/metrics/health.h"
#include "store/pg/rows.h"
#include "store/pg/schema.h"

namespace tarvex::store::pg {

namespace {

using platform::DateTime;
using platform::Error;
using platform::pg::Params;
using platform::pg::Result;

// SQLSTATE exclusion_violation: the no-overlap constraint refused a range.
constexpr std::string_view kExclusionViolation = "23P01";
// deadlock_detected, serialization_failure: the transaction was rolled back as a whole.
constexpr std::string_view kDeadlock = "40P01";
constexpr std::string_view kSerialization = "40001";

// The table statements (tables.cpp) follow these, from kTables on.
enum Statement { kCreate, kGet, kRetire, kAttest, kTables };

// The cursor of a listing, one at a time on a connection.
#define LISTING_CURSOR "per_diem_rate_listing"

std::vector<std::string> statements() {
  return {
      // kCreate
      "SELECT per_diem_rate_create($1::bytea, $2::bytea, $3::bytea, $4::bytea, $5::bytea, "
      "$6::bytea, $7::bytea, $8::int8, $9::int4, $10::int4, $11::int8, $12::int4, $13::int4, "
      "$14::bytea, $15::bytea, $16::int8, $17::int4, $18::int4)",
      // kGet
      "SELECT " RATE_COLUMNS " FROM per_diem_rates WHERE seq = $1::int8",
      // kRetire
      "SELECT * FROM per_diem_rate_retire($1::int8, $2::int8, $3::int4, $4::int4, $5::int8, "
      "$6::bytea, $7::int8, $8::int4, $9::int4)",
      // kAttest
      "SELECT per_diem_rate_attest($1::int8, $2::bytea)",
  };
}

std::vector<std::string> allStatements() {
  std::vector<std::string> all = statements();
  for (std::string& s : TableStatements()) all.push_back(std::move(s));
  return all;
}

// The number n of an id "PDR-n" as this store issues it (decimal, no sign, no leading zero);
// nothing for any other text, which no rate has.
std::optional<int64_t> numberOf(std::string_view id) {
  if (!id.starts_with("PDR-")) return std::nullopt;
  std::string_view digits = id.substr(4);
  if (digits.empty() || digits[0] == '0' || digits.size() > 18) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t n = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return n;
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// A date-time from its stored parts: seconds since 0001-01-01T00:00:00Z, nanoseconds, offset.
DateTime fromParts(int64_t secs, int32_t nanos, int32_t offset) {
  const int64_t days = floorDiv(secs, 86400);
  const int64_t rem = secs - days * 86400;
  // Days since 1970-01-01 to the civil date, proleptic Gregorian.
  const int64_t z = days - 719162 + 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int year = static_cast<int>(yoe + era * 400 + (month <= 2));
  return DateTime::FromCivil(year, month, day, static_cast<int>(rem / 3600),
                             static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60), nanos, 0)
      .In(offset);
}

void addTime(Params& p, const DateTime& t) { p.Int8(t.seconds()).Int4(t.nanos()).Int4(t.offset()); }

void addOptionalTime(Params& p, const std::optional<DateTime>& t) {
  if (t) {
    addTime(p, *t);
  } else {
    p.Null().Null().Null();
  }
}

std::optional<std::string> optionalBytes(const Result& r, int row, int col) {
  if (r.isNull(row, col)) return std::nullopt;
  return std::string(r.bytes(row, col));
}

// The rate in row `row`, its columns in RATE_COLUMNS order from column `at`.
model::Rate rateOf(const Result& r, int row, int at) {
  model::Rate rate;
  rate.RateID = "PDR-" + std::to_string(r.int8(row, at));
  rate.Country = r.bytes(row, at + 1);
  rate.City = optionalBytes(r, row, at + 2);
  rate.Currency = r.bytes(row, at + 3);
  rate.FullDay = r.bytes(row, at + 4);
  rate.PartialDayMin8h = r.bytes(row, at + 5);
  rate.ArrivalDay = r.bytes(row, at + 6);
  rate.DepartureDay = r.bytes(row, at + 7);
  rate.ValidFrom = fromParts(r.int8(row, at + 8), r.int4(row, at + 9), r.int4(row, at + 10));
  if (!r.isNull(row, at + 11)) {
    rate.ValidTo = fromParts(r.int8(row, at + 11), r.int4(row, at + 12), r.int4(row, at + 13));
  }
  rate.SourceRegulation = r.bytes(row, at + 14);
  rate.CreatedBy = r.bytes(row, at + 15);
  rate.CreatedAt = fromParts(r.int8(row, at + 16), r.int4(row, at + 17), r.int4(row, at + 18));
  rate.RateChangeAttestationRef = optionalBytes(r, row, at + 19);
  return rate;
}

// The database's or the connection's own failure, told apart from what a request asked wrong.
Error unavailable(std::string_view problem) {
  return Wrap(std::string("per_diem_rate: ").append(problem), ErrUnavailable);
}

// The server's refusal, with its DETAIL where it gives one: that is where the cause is named
// ("could not access status of transaction 0: Could not write to file ...: No space left on
// device.").
Error sqlError(const Result& r) {
  const std::string detail = r.detail();
  return unavailable(detail.empty() ? r.message() : r.message() + ": " + detail);
}

// At most this many failure lines a second; the others are counted in the next one.
constexpr int kFailureLinesPerSecond = 10;

std::string_view stateOf(const Error& err) {
  return Is(err, platform::pg::ErrNoFreeSlot) ? "53300" : "";
}

std::string timeText(const std::optional<DateTime>& t) { return t ? t->RFC3339() : ""; }

// A failure to get a connection: when there was none to be had (the database away, no free
// slot, the deadline passed), trying again later may help, once the pool tries the database
// again (`retryAfter` from now; zero while it can be reached).
Error noConnection(const Error& err, platform::pg::Duration retryAfter) {
  if (!Is(err, platform::pg::ErrNoConnection)) return unavailable(err.text());
  return TemporarilyUnavailable(std::string("per_diem_rate: ").append(err.text()), retryAfter);
}

// The answer when an operation's deadline passed before its statement could go out: as for a
// request that waited for a connection until its deadline.
Error tooLate() {
  return TemporarilyUnavailable(
      "per_diem_rate: database unavailable: no connection came free before the deadline", {});
}

// How long a listing makes records on its io thread before the thread's other work goes first.
constexpr std::chrono::microseconds kListTurn{200};

// Opens the cursor of a listing of `f` in a read-only snapshot of its own: the rates in the
// order of their ids as text, so PDR-10 comes before PDR-2, read through the index in that
// order (no sort of the whole table before the first row). The values are written into the
// text: a country as hex digits, which need no quoting, and today as a number.
std::string openListing(const ListFilter& f, int64_t today) {
  std::string sql = "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY;";
  // One country's rates are few: found through the no-overlap index, which leads with the
  // country, and then sorted, rather than looked for along the whole id order.
  if (!f.Country.empty()) sql += "SET LOCAL cursor_tuple_fraction = 1;";
  sql += "DECLARE " LISTING_CURSOR " BINARY NO SCROLL CURSOR FOR SELECT " RATE_COLUMNS
         " FROM per_diem_rates WHERE true";
  if (!f.Country.empty()) {
    sql += " AND country = decode('";
    for (unsigned char c : f.Country) {
      sql += "0123456789abcdef"[c >> 4];
      sql += "0123456789abcdef"[c & 15];
    }
    sql += "', 'hex')";
  }
  if (f.ActiveOnly) {
    sql += " AND (valid_to_s IS NULL OR valid_to_s >= " + std::to_string(today) + ")";
  }
  sql += " ORDER BY ('PDR-' || seq::text) COLLATE \"C\"";
  return sql;
}

// Closes a listing's connection unless the listing ended its snapshot: a connection still in
// the listing's transaction must not serve another statement.
struct ListingGuard {
  platform::pg::Connection& conn;
  bool ended = false;
  ~ListingGuard() {
    if (!ended) conn.Discard();
  }
};

}  // namespace

model::Rate RateOfRow(const Result& r, int row, int at) { return rateOf(r, row, at); }
Error Unavailable(std::string_view problem) { return unavailable(problem); }
Error SqlError(const Result& r) { return sqlError(r); }
std::string_view StateOf(const Error& err) { return stateOf(err); }
int Store::TableStatement(int k) { return kTables + k; }

Store::Store(Options options)
    : log(options.log),
      pool([&] {
        platform::pg::PoolOptions p;
        p.conninfo = options.conninfo;
        p.statements = allStatements();
        p.firstUse = [this](platform::pg::Connection& c) { return firstUse(c); };
        p.maxConns = options.maxConns;
        p.connectTimeout = options.connectTimeout;
        p.statementTimeout = options.statementTimeout;
        p.firstRetry = options.firstRetry;
        p.maxRetry = options.maxRetry;
        p.log = options.log;
        return p;
      }()),
      clock(std::move(options.clock)),
      listChunk(options.listChunk),
      censusKept(options.censusKept) {}

Store::~Store() {
  if (starter) starter->Stop();
}

platform::Task<Error> Store::Start() {
  auto lease = co_await acquire(false, platform::pg::Pool::Clock::now() + pool.deadline());
  if (!lease) co_return lease.error();
  co_return Error();
}

void Store::StartInBackground() {
  starter = std::make_unique<platform::pg::TaskThread>();
  starter->Spawn([this] { return Start(); });
}

platform::Task<Error> Store::firstUse(platform::pg::Connection& conn) {
  Error err = co_await Migrate(conn);
  if (Is(err, ErrMisconfigured)) co_return misconfigured(err);
  std::scoped_lock lock(mu);
  if (err.ok()) fault = Error();
  co_return err;
}

Error Store::misconfigured(const Error& err) {
  bool announce = false;
  {
    std::scoped_lock lock(mu);
    announce = !faultLogged || fault.text() != err.text();
    fault = err;
    faultLogged = true;
  }
  if (announce && log) log->Error(kMisconfiguredLine, {{"err", err.text()}});
  return err;
}

platform::Task<std::expected<platform::pg::Pool::Lease, Error>> Store::acquire(
    bool write, platform::pg::Pool::Clock::time_point deadline) {
  boost::asio::io_context* io = co_await platform::ThisIoContext();
  if (io == nullptr)
    co_return std::unexpected(unavailable("the operation was started on no io thread"));
  auto lease = co_await pool.Acquire(
      *io, write ? platform::pg::Pool::Purpose::kWrite : platform::pg::Pool::Purpose::kRead,
      deadline);
  if (lease) co_return std::move(*lease);
  // A new connection whose migration found the role short of a privilege: that fault.
  std::scoped_lock lock(mu);
  if (!fault.ok() && lease.error().text().find(fault.text()) != std::string::npos) {
    co_return std::unexpected(fault);
  }
  co_return std::unexpected(noConnection(lease.error(), pool.RetryAfter()));
}

Error Store::failure(const Result& r) {
  if (r.sqlState() == kInsufficientPrivilege) {
    return misconfigured(
        Wrap("per_diem_rate: the database role lacks a privilege (" + r.message() +
                 "); as the owner of the tables grant it SELECT, INSERT and UPDATE on them",
             ErrMisconfigured));
  }
  return sqlError(r);
}

void Store::logFailure(std::string_view op, std::string_view rateID, std::string_view sqlState,
                       const Error& err) {
  if (log == nullptr) return;
  int before = 0;
  {
    std::scoped_lock lock(logMu);
    const auto now = std::chrono::steady_clock::now();
    if (now - logWindow >= std::chrono::seconds(1)) {
      logWindow = now;
      loggedInWindow = 0;
    }
    if (++loggedInWindow > kFailureLinesPerSecond) {
      ++suppressed;
      return;
    }
    before = std::exchange(suppressed, 0);
  }
  const std::string count = std::to_string(before);
  log->Error("database failure", {{"op", op},
                                  {"rate_id", rateID},
                                  {"sqlstate", sqlState},
                                  {"err", err.text()},
                                  {"suppressed", count}});
}

platform::pg::Pool::Clock::time_point Store::deadlineFor(const platform::Context& ctx) const {
  const auto own = platform::pg::Pool::Clock::now() + pool.deadline();
  const std::optional<platform::Context::Clock::time_point> asked = ctx.deadline();
  return asked && *asked < own ? *asked : own;
}

platform::Task<std::expected<Result, Error>> Store::run(
    int statement, const Params& params, bool write,
    platform::pg::Pool::Clock::time_point deadline) {
  int lost = 0;
  int aborted = 0;
  for (;;) {
    auto lease = co_await acquire(write, deadline);
    if (!lease) co_return std::unexpected(lease.error());
    const auto left = deadline - platform::pg::Pool::Clock::now();
    if (left <= platform::pg::Duration::zero()) co_return std::unexpected(tooLate());
    // A write cut off after sending would leave its outcome unknown while the server may still
    // commit it: it waits for the server's answer, which its statement timeout bounds.
    const platform::pg::Duration wait = write ? std::max(left, pool.deadline()) : left;
    platform::pg::Outcome out = co_await (*lease)->Exec(statement, params, wait);
    // Committed here, but the synchronous standby never confirmed it: a failover may lose it.
    if (write && !out.unreplicated.empty()) co_return std::unexpected(ErrOutcomeUnknown);
    if (out.error.ok()) {
      // A retire and a creation that wait for each other's range: the server ends one of them,
      // whose transaction then left no trace, so it simply runs again.
      const std::string_view state = out.result.sqlState();
      if ((state == kDeadlock || state == kSerialization) && ++aborted < 4) continue;
      if (state == kInsufficientPrivilege) co_return std::unexpected(failure(out.result));
      co_return std::move(out.result);
    }
    if (write && out.mayHaveRun) co_return std::unexpected(ErrOutcomeUnknown);
    // A read is safe to repeat; a write that never left is too. Once, on a fresh connection.
    if (++lost > 1) co_return std::unexpected(unavailable(out.error.text()));
  }
}

platform::Task<Error> Store::AttachAttestation(const platform::Context& ctx,
                                               std::string_view rateID, std::string_view ref) {
  std::optional<int64_t> n = numberOf(rateID);
  if (!n) co_return ErrNotFound;
  const bool wellFormed = model::MatchesSha256(ref);
  Params p;
  p.Int8(*n);
  if (wellFormed) p.Bytes(ref);
  std::string quoted = wellFormed ? std::string() : platform::Quote(ref);
  // The id is looked up first: an unknown id is not found, whatever the reference.
  auto r = co_await run(wellFormed ? kAttest : kGet, p, wellFormed, deadlineFor(ctx));
  if (!r) {
    logFailure("attest", rateID, stateOf(r.error()), r.error());
    co_return r.error();
  }
  if (!r->ok()) {
    Error err = sqlError(*r);
    logFailure("attest", rateID, r->sqlState(), err);
    co_return err;
  }
  const bool found = wellFormed ? r->rows() == 1 && r->boolean(0, 0) : r->rows() == 1;
  if (!found) co_return ErrNotFound;
  if (!wellFormed) {
    co_return Error::New("attestation ref " + quoted +
                         " must be \"sha256:\" followed by 64 lower-case hex digits");
  }
  co_return Error();
}

platform::Task<std::expected<RateRecord, Error>> Store::Create(const platform::Context& ctx,
                                                               const model::NewRateInput& in,
                                                               std::string_view createdBy,
                                                               const DateTime& now) {
  // The id is issued by the database in the same transaction; it is filled in below.
  model::Rate rate = model::MakeRate(in, std::string(), createdBy, now);

  Params p;
  p.Bytes(rate.Country);
  if (rate.City) {
    p.Bytes(*rate.City);
  } else {
    p.Null();
  }
  p.Bytes(rate.Currency).Bytes(rate.FullDay).Bytes(rate.PartialDayMin8h).Bytes(rate.ArrivalDay);
  p.Bytes(rate.DepartureDay);
  addTime(p, rate.ValidFrom);
  addOptionalTime(p, rate.ValidTo);
  p.Bytes(rate.SourceRegulation).Bytes(rate.CreatedBy);
  addTime(p, rate.CreatedAt);

  auto r = co_await run(kCreate, p, true, deadlineFor(ctx));
  if (!r) {
    if (Is(r.error(), ErrOutcomeUnknown)) platform::metrics::Database().OutcomeUnknown();
    if (Is(r.error(), ErrOutcomeUnknown) && log != nullptr) {
      // Every one: the operator reconciles by these values whether the rate was stored.
      log->Error("outcome unknown", {{"op", "create"},
                                     {"country", rate.Country},
                                     {"city", rate.City.value_or("")},
                                     {"valid_from", rate.ValidFrom.RFC3339()},
                                     {"valid_to", timeText(rate.ValidTo)},
                                     {"currency", rate.Currency},
                                     {"full_day", rate.FullDay},
                                     {"partial_day_min8h", rate.PartialDayMin8h},
                                     {"arrival_day", rate.ArrivalDay},
                                     {"departure_day", rate.DepartureDay},
                                     {"source_regulation", rate.SourceRegulation},
                                     {"created_by", rate.CreatedBy},
                                     {"created_at", rate.CreatedAt.RFC3339()}});
    } else {
      logFailure("create", "", stateOf(r.error()), r.error());
    }
    co_return std::unexpected(r.error());
  }
  if (!r->ok()) {
    if (r->sqlState() == kExclusionViolation) co_return std::unexpected(ErrOverlap);
    Error err = sqlError(*r);
    logFailure("create", "", r->sqlState(), err);
    co_return std::unexpected(err);
  }
  rate.RateID = "PDR-" + std::to_string(r->int8(0, 0));
  co_return RateRecord(rate);
}

platform::Task<std::expected<RateRecord, Error>> Store::Get(const platform::Context& ctx,
                                                            std::string_view rateID) {
  std::optional<int64_t> n = numberOf(rateID);
  if (!n) co_return std::unexpected(ErrNotFound);
  Params p;
  p.Int8(*n);
  auto r = co_await run(kGet, p, false, deadlineFor(ctx));
  if (!r) {
    logFailure("get", rateID, stateOf(r.error()), r.error());
    co_return std::unexpected(r.error());
  }
  if (!r->ok()) {
    Error err = sqlError(*r);
    logFailure("get", rateID, r->sqlState(), err);
    co_return std::unexpected(err);
  }
  if (r->rows() == 0) co_return std::unexpected(ErrNotFound);
  co_return RateRecord(rateOf(*r, 0, 0));
}

platform::Task<std::expected<std::vector<RateRecord>, Error>> Store::List(
    const platform::Context& ctx, const ListFilter& f) {
  const std::string open = openListing(f, platform::TodayUTC(clock()).seconds());
  const std::string fetch = "FETCH FORWARD " + std::to_string(listChunk) + " FROM " LISTING_CURSOR;
  auto failed = [this](std::string_view state, Error err) {
    logFailure("list", "", state, err);
    return std::unexpected(std::move(err));
  };
  using platform::pg::Pool;
  const auto deadline = deadlineFor(ctx);
  for (int lost = 0;; ++lost) {
    auto lease = co_await acquire(false, deadline);
    if (!lease) co_return failed(stateOf(lease.error()), lease.error());
    const auto left = deadline - Pool::Clock::now();
    if (left <= platform::pg::Duration::zero()) co_return failed("", tooLate());
    platform::pg::Connection& conn = **lease;
    ListingGuard guard{conn};
    platform::pg::Outcome o = co_await conn.Simple(open, left);
    // A session the server ended while idle: once more, on a fresh connection.
    if (!o.error.ok() && lost == 0) continue;
    if (!o.error.ok()) co_return failed("", unavailable(o.error.text()));
    if (!o.result.ok()) co_return failed(o.result.sqlState(), failure(o.result));

    // Chunk by chunk, each within the statement deadline, the thread's other work going first
    // now and then while the records are made.
    std::vector<RateRecord> out;
    platform::Turns turns(kListTurn);
    for (;;) {
      o = co_await conn.Simple(fetch, pool.deadline());
      if (!o.error.ok()) co_return failed("", unavailable(o.error.text()));
      if (!o.result.ok()) co_return failed(o.result.sqlState(), failure(o.result));
      const int rows = o.result.rows();
      for (int i = 0; i < rows; ++i) {
        out.emplace_back(rateOf(o.result, i, 0));
        if (turns.Due()) co_await turns.Yield();
      }
      if (rows < listChunk) break;
    }
    o = co_await conn.Simple("COMMIT", pool.deadline());
    guard.ended = o.error.ok() && o.result.ok();
    co_return out;  // read whole from one snapshot, whatever became of the COMMIT
  }
}

// Store::Listing
// The cursor of one listing on the connection it holds, at most `steps` records per call. The
// next chunk is asked for as soon as a chunk has come, and taken in while this one's rows are
// made into records, so that the server and the listing work at the same time.
class Store::Listing final : public RateListing::Cursor {
 public:
  Listing(Store& s, platform::pg::Pool::Lease l)
      : store(s),
        lease(std::move(l)),
        fetch("FETCH FORWARD " + std::to_string(s.listChunk) + " FROM " LISTING_CURSOR) {}
  ~Listing() override {
    if (!ended) (*lease).Discard();  // still in the listing's transaction
  }

  bool Next(std::vector<RateRecord>&, std::size_t) override { return false; }  // see Fetch
  platform::pg::Connection& connection() { return *lease; }

  platform::Task<std::expected<bool, Error>> Fetch(std::vector<RateRecord>& out,
                                                   std::size_t steps) override {
    platform::pg::Connection& conn = *lease;
    if (row == rows) {
      if (last) co_return false;
      // Not `?:` over two co_awaits: GCC 12 destroys the temporary twice.
      platform::pg::Outcome o;
      if (asked)
        o = co_await conn.Collect(store.pool.deadline());
      else
        o = co_await conn.Simple(fetch, store.pool.deadline());
      asked = false;
      if (!o.error.ok()) co_return failed("", unavailable(o.error.text()));
      if (!o.result.ok()) co_return failed(o.result.sqlState(), store.failure(o.result));
      chunk = std::move(o.result);
      rows = chunk.rows();
      row = 0;
      last = rows < store.listChunk;
      if (last) {
        o = co_await conn.Simple("COMMIT", store.pool.deadline());
        ended = o.error.ok() && o.result.ok();  // read whole from one snapshot, whatever the COMMIT
      } else {
        asked = conn.Send(fetch);  // if not, the next chunk's Simple finds the connection lost
      }
    }
    for (std::size_t i = 0; i < steps && row < rows; ++i, ++row) {
      out.emplace_back(rateOf(chunk, row, 0));  // the record made straight from the row
      if (asked && row % kAbsorbEvery == 0) conn.Absorb();
    }
    co_return !(last && row == rows);
  }

 private:
  std::unexpected<Error> failed(std::string_view state, Error err) {
    store.logFailure("list", "", state, err);
    return std::unexpected(std::move(err));
  }

  Store& store;
  platform::pg::Pool::Lease lease;
  const std::string fetch;
  // How many rows are made between two looks at what the server has sent of the next chunk:
  // often enough that the socket never fills while a chunk's records are made.
  static constexpr int kAbsorbEvery = 256;

  platform::pg::Result chunk;
  int rows = 0, row = 0;
  bool last = false;
  bool ended = false;
  bool asked = false;  // the next chunk's FETCH has been sent, its answer not yet collected
};

platform::Task<std::expected<RateListing, Error>> Store::ListInPieces(const platform::Context& ctx,
                                                                      const ListFilter& f) {
  const std::string open = openListing(f, platform::TodayUTC(clock()).seconds());
  using platform::pg::Pool;
  const auto deadline = deadlineFor(ctx);
  for (int lost = 0;; ++lost) {
    auto lease = co_await acquire(false, deadline);
    const auto left = deadline - Pool::Clock::now();
    if (lease && left <= platform::pg::Duration::zero()) lease = std::unexpected(tooLate());
    if (!lease) {
      logFailure("list", "", stateOf(lease.error()), lease.error());
      co_return std::unexpected(lease.error());
    }
    auto cursor = std::make_unique<Listing>(*this, std::move(*lease));
    auto& conn = cursor->connection();
    platform::pg::Outcome o = co_await conn.Simple(open, left);
    // A session the server ended while idle: once more, on a fresh connection.
    if (!o.error.ok() && lost == 0) continue;
    Error err;
    if (!o.error.ok())
      err = unavailable(o.error.text());
    else if (!o.result.ok())
      err = failure(o.result);
    if (!err.ok()) {
      logFailure("list", "", !o.error.ok() ? "" : o.result.sqlState(), err);
      co_return std::unexpected(err);
    }
    co_return RateListing(std::move(cursor), 0);
  }
}

platform::Task<std::expected<RateRecord, Error>> Store::Retire(const platform::Context& ctx,
                                                               std::string_view rateID,
                                                               const DateTime& validTo,
                                                               std::string_view performedBy,
                                                               const DateTime& now) {
  std::optional<int64_t> n = numberOf(rateID);
  if (!n) co_return std::unexpected(ErrNotFound);
  const DateTime to = validTo;
  Params p;
  p.Int8(*n);
  addTime(p, to);
  p.Int8(platform::TodayUTC(now).seconds()).Bytes(performedBy);
  addTime(p, now);
  auto r = co_await run(kRetire, p, true, deadlineFor(ctx));
  if (!r) {
    if (Is(r.error(), ErrOutcomeUnknown)) platform::metrics::Database().OutcomeUnknown();
    if (Is(r.error(), ErrOutcomeUnknown) && log != nullptr) {
      log->Error("outcome unknown", {{"op", "retire"},
                                     {"rate_id", rateID},
                                     {"valid_to", to.RFC3339()},
                                     {"performed_by", performedBy},
                                     {"at", now.RFC3339()}});
    } else {
      logFailure("retire", rateID, stateOf(r.error()), r.error());
    }
    co_return std::unexpected(r.error());
  }
  if (!r->ok()) {
    if (r->sqlState() == kExclusionViolation) co_return std::unexpected(ErrOverlap);
    Error err = sqlError(*r);
    logFailure("retire", rateID, r->sqlState(), err);
    co_return std::unexpected(err);
  }
  switch (r->int4(0, 0)) {
    case 0:
      break;
    case 1:
      co_return std::unexpected(ErrNotFound);
    case 2:
      co_return std::unexpected(ErrAlreadyRetired);
    case 3:
      co_return std::unexpected(Error::New("retire: valid_to " + to.DateOnly() +
                                           " is before valid_from " +
                                           rateOf(*r, 0, 1).ValidFrom.DateOnly()));
    default:
      co_return std::unexpected(unavailable("unexpected answer to retire"));
  }
  model::Rate updated = rateOf(*r, 0, 1);
  updated.ValidTo = to;
  co_return RateRecord(updated);
}

}  // namespace tarvex::store::pg
