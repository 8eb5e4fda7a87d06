// The PostgreSQL store's table operations: the rate in force for a place and a day, and the
// import of a table of rates in one transaction.
#include <string>
#include <utility>
#include <vector>

#include "platform/pg/result.h"
#include "store/pg/rows.h"
#include "store/pg/store.h"

namespace tarvex::store::pg {
namespace tables {
namespace {

using platform::DateTime;
using platform::Error;
using platform::pg::Params;
using platform::pg::Result;

// Both store operations here follow one path: fill a parameter list, await a fixed statement
// through `run`, sort out failures, then turn result rows into rates. The enumerators are
// positions in the list `TableStatements` returns, so the two must change together. An import
// first checks its rows against each other in memory. It then sends them as one array per column
// to the SQL function above, which checks them against the stored rates and writes them. The
// function answers with numbers rather than the new rows, and `ImportTable` rebuilds those from
// its own input.
enum TableStatementIndex { kInForce, kImport };

// SQLSTATE exclusion_violation.
constexpr std::string_view kRangeTaken = "23P01";

// Version 5: the import of a table, as one function call and so one transaction. Refused rows
// (kind 0, with their row numbers in o_seq), or the first number the rows get (kind 1) and the
// superseded rates as they were before (kind 2). Holding the counter row, which every creation
// takes first, the import sees every committed creation and none comes between its checks and
// its inserts; the exclusion constraint stays the last word for a retire running meanwhile.
constexpr std::string_view kVersion = R"sql(
CREATE FUNCTION per_diem_rate_import(
  p_country bytea[], p_city bytea[], p_currency bytea[], p_full_day bytea[], p_partial bytea[],
  p_arrival bytea[], p_departure bytea[], p_from_s int8[], p_from_ns int4[], p_from_off int4[],
  p_to_s int8[], p_to_ns int4[], p_to_off int4[], p_source bytea[], p_by bytea,
  p_at_s int8, p_at_ns int4, p_at_off int4, p_before_s int8, p_dry boolean)
RETURNS TABLE (kind int4, o_seq int8, o_country bytea, o_city bytea, o_currency bytea,
  o_full_day bytea, o_partial bytea, o_arrival bytea, o_departure bytea, o_from_s int8,
  o_from_ns int4, o_from_off int4, o_to_s int8, o_to_ns int4, o_to_off int4, o_source bytea,
  o_by bytea, o_at_s int8, o_at_ns int4, o_at_off int4, o_ref bytea)
LANGUAGE plpgsql AS $$
DECLARE
  base int8;
  sup int8[] := '{}';
  refused int8[];
BEGIN
  IF p_dry THEN
    SELECT last INTO base FROM per_diem_rate_seq;
  ELSE
    SELECT last INTO base FROM per_diem_rate_seq FOR UPDATE;
  END IF;

  -- Each key's open-ended rate that started on or before the day before the table's first,
  -- locked: no retire changes it meanwhile.
  IF p_before_s IS NOT NULL THEN
    sup := ARRAY(
      SELECT r.seq FROM per_diem_rates r
      WHERE (r.country, r.city_key) IN
          (SELECT k.c, coalesce(k.ck, ''::bytea) FROM unnest(p_country, p_city) AS k(c, ck))
        AND r.valid_to_s IS NULL AND (r.valid_from_s, r.valid_from_ns) <= (p_before_s, 0)
      ORDER BY r.seq FOR UPDATE OF r);
  END IF;

  -- Rows that meet a stored range of their key; an open row has no end (a NULL upper bound)
  -- and meets every later start, as in memory. The superseded rates are those of the row's
  -- own key that are open-ended and began on or before the day before: they end on it.
  refused := ARRAY(
    SELECT i.ord FROM unnest(p_country, p_city, p_from_s, p_from_ns, p_to_s, p_to_ns)
      WITH ORDINALITY AS i(c, ck, fs, fns, ts, tns, ord)
    WHERE EXISTS (
      SELECT 1 FROM per_diem_rates r
      WHERE r.country = i.c AND r.city_key = coalesce(i.ck, ''::bytea)
        AND r.validity && numrange(i.fs::numeric * 1000000000 + i.fns,
              i.ts::numeric * 1000000000 + i.tns, '[]')
        AND NOT (p_before_s IS NOT NULL AND r.valid_to_s IS NULL
                 AND (r.valid_from_s, r.valid_from_ns) <= (p_before_s, 0)
                 AND (i.fs, i.fns) > (p_before_s, 0)))
    ORDER BY i.ord);
  IF cardinality(refused) > 0 THEN
    RETURN QUERY SELECT 0, u.x, r.country, r.city, r.currency, r.full_day, r.partial_day_min8h,
      r.arrival_day, r.departure_day, r.valid_from_s, r.valid_from_ns, r.valid_from_off,
      r.valid_to_s, r.valid_to_ns, r.valid_to_off, r.source_regulation, r.created_by,
      r.created_at_s, r.created_at_ns, r.created_at_off, r.attestation_ref
      FROM unnest(refused) AS u(x) LEFT JOIN per_diem_rates r ON false;
    RETURN;
  END IF;

  RETURN QUERY SELECT 1, base + 1, r.country, r.city, r.currency, r.full_day,
    r.partial_day_min8h, r.arrival_day, r.departure_day, r.valid_from_s, r.valid_from_ns,
    r.valid_from_off, r.valid_to_s, r.valid_to_ns, r.valid_to_off, r.source_regulation,
    r.created_by, r.created_at_s, r.created_at_ns, r.created_at_off, r.attestation_ref
    FROM (SELECT 1) AS one LEFT JOIN per_diem_rates r ON false;
  RETURN QUERY SELECT 2, r.seq, r.country, r.city, r.currency, r.full_day, r.partial_day_min8h,
    r.arrival_day, r.departure_day, r.valid_from_s, r.valid_from_ns, r.valid_from_off,
    r.valid_to_s, r.valid_to_ns, r.valid_to_off, r.source_regulation, r.created_by,
    r.created_at_s, r.created_at_ns, r.created_at_off, r.attestation_ref
    FROM per_diem_rates r WHERE r.seq = ANY(sup) ORDER BY r.seq;
  IF p_dry THEN
    RETURN;
  END IF;

  WITH old AS (SELECT * FROM per_diem_rates WHERE seq = ANY(sup)),
  upd AS (
    UPDATE per_diem_rates p SET valid_to_s = p_before_s, valid_to_ns = 0, valid_to_off = 0
    WHERE p.seq = ANY(sup) RETURNING p.*)
  INSERT INTO per_diem_rate_history (rate_id, action, principal, at_s, at_ns, at_off, before, after)
    SELECT 'PDR-' || upd.seq, 'retire', p_by, p_at_s, p_at_ns, p_at_off, to_jsonb(old),
      to_jsonb(upd)
    FROM upd JOIN old USING (seq) ORDER BY upd.seq;

  WITH ins AS (
    INSERT INTO per_diem_rates (seq, country, city, currency, full_day, partial_day_min8h,
        arrival_day, departure_day, valid_from_s, valid_from_ns, valid_from_off, valid_to_s,
        valid_to_ns, valid_to_off, source_regulation, created_by, created_at_s, created_at_ns,
        created_at_off)
      SELECT base + i.ord, i.c, i.ck, i.cur, i.fd, i.pd, i.ad, i.dd, i.fs, i.fns, i.foff,
          i.ts, i.tns, i.toff, i.src, p_by, p_at_s, p_at_ns, p_at_off
        FROM unnest(p_country, p_city, p_currency, p_full_day, p_partial, p_arrival,
          p_departure, p_from_s, p_from_ns, p_from_off, p_to_s, p_to_ns, p_to_off, p_source)
          WITH ORDINALITY AS i(c, ck, cur, fd, pd, ad, dd, fs, fns, foff, ts, tns, toff, src, ord)
      RETURNING *)
  INSERT INTO per_diem_rate_history (rate_id, action, principal, at_s, at_ns, at_off, after)
    SELECT 'PDR-' || ins.seq, 'create', p_by, p_at_s, p_at_ns, p_at_off, to_jsonb(ins)
    FROM ins ORDER BY ins.seq;

  UPDATE per_diem_rate_seq SET last = base + coalesce(cardinality(p_country), 0);
END $$;
)sql";

// Array literals in PostgreSQL's text form, for one parameter each.
class ArrayText {
 public:
  // The opening brace also makes the length 1, which is how `next` knows that no element has been
  // added yet.
  ArrayText() { text.push_back('{'); }
  // A bytea element in hex: any bytes, no quoting trouble.
  void Bytes(std::string_view b) {
    static constexpr char hex[] = "0123456789abcdef";
    next();
    // Two backslashes reach the server because its array parser strips one, leaving the \x that
    // starts a bytea value in hex. The country DE is therefore sent as "\\x4445", quotes included.
    text.append("\"\\\\x");
    for (char c : b) {
      // A plain char may be signed, and a byte such as 0xC3 would then give a negative index into
      // `hex`. As unsigned it splits into c and 3.
      const auto u = static_cast<unsigned char>(c);
      text.push_back(hex[u >> 4]);
      text.push_back(hex[u & 15]);
    }
    text.push_back('"');
  }
  void Int(int64_t v) {
    next();
    text.append(std::to_string(v));
  }
  // Unquoted, the word is an SQL null; in quotes it would be read as an element's text.
  void Null() {
    next();
    text.append("NULL");
  }
  // Moves the text out, so the builder is spent afterwards; hence the call needs an rvalue. With
  // no elements added the result is {}, a valid empty array.
  std::string Done() && {
    text.push_back('}');
    return std::move(text);
  }

 private:
  void next() {
    if (text.size() > 1) text.push_back(',');
  }
  std::string text;
};

}  // namespace
}  // namespace tables

using namespace tables;

// The order must match the enumerators, and the placeholders must match the order in which
// `InForce` and `ImportTable` add their parameters.
std::vector<std::string> TableStatements() {
  // Instants are compared as numeric nanoseconds because int8 is too small: 63871286400 seconds
  // times 1000000000 is about 6.4e19, while int8 ends near 9.2e18.
  return {
      // kInForce: the city's own rate before the country's, each one probe of the no-overlap
      // index (country, city key, range holding the instant).
      "SELECT " RATE_COLUMNS
      " FROM ("
      "(SELECT " RATE_COLUMNS
      ", 0 AS preference FROM per_diem_rates WHERE country = $1::bytea "
      "AND city_key = $2::bytea AND validity @> ($3::int8::numeric * 1000000000 + $4::int4)) "
      "UNION ALL "
      "(SELECT " RATE_COLUMNS
      ", 1 FROM per_diem_rates WHERE country = $1::bytea "
      "AND city_key = ''::bytea AND validity @> ($3::int8::numeric * 1000000000 + $4::int4))) "
      "AS found "
      "ORDER BY preference LIMIT 1",
      // kImport
      "SELECT * FROM per_diem_rate_import($1::bytea[], $2::bytea[], $3::bytea[], $4::bytea[], "
      "$5::bytea[], $6::bytea[], $7::bytea[], $8::int8[], $9::int4[], $10::int4[], $11::int8[], "
      "$12::int4[], $13::int4[], $14::bytea[], $15::bytea, $16::int8, $17::int4, $18::int4, "
      "$19::int8, $20::boolean)",
  };
}

std::string_view TablesMigration() { return kVersion; }

// Context, country, city and day come in as references or views, so the caller must keep them
// alive until the task has finished.
platform::Task<std::expected<RateRecord, Error>> Store::InForce(
    const platform::Context& ctx, std::string_view country, const std::optional<std::string>& city,
    const DateTime& on) {
  Params p;
  // Without a city the key is empty bytes, the key of the country's own rates. Both halves of the
  // query then find the same row, and its LIMIT 1 keeps one.
  p.Bytes(country).Bytes(city ? std::string_view(*city) : std::string_view());
  p.Int8(on.seconds()).Int4(on.nanos());
  auto r = co_await run(TableStatement(kInForce), p, false, deadlineFor(ctx));
  // No result came back at all here; in the next check the server did answer, but with an SQL
  // error whose state is read from the result.
  if (!r) {
    logFailure("in-force", "", StateOf(r.error()), r.error());
    co_return std::unexpected(r.error());
  }
  if (!r->ok()) {
    Error err = SqlError(*r);
    logFailure("in-force", "", r->sqlState(), err);
    co_return std::unexpected(err);
  }
  // Finding nothing is an ordinary answer, so it goes back to the caller without a log entry.
  if (r->rows() == 0) co_return std::unexpected(ErrNoRateInForce);
  co_return RateRecord(RateOfRow(*r, 0, 0));
}

// Gives either refusals alone or the created and retired rates. A dry run fills the same lists
// without storing anything; it reads the counter without locking it, so another creation may take
// the ids it shows.
platform::Task<std::expected<TableOutcome, Error>> Store::ImportTable(const platform::Context& ctx,
                                                                      const TableImport& t,
                                                                      std::string_view createdBy,
                                                                      const DateTime& now) {
  const std::vector<model::NewRateInput>& rows = t.Rows;
  TableOutcome out;
  // Rows against each other here; against the register in the database.
  const std::vector<bool> within = OverlapsWithinTable(rows);
  // Clashes inside the table end the import before anything is sent, so the caller sees these
  // refusals first and those against stored rates only on a later attempt.
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (within[i]) out.Refused.push_back(RowRefusal{i, ErrOverlap});
  if (!out.Refused.empty()) co_return out;

  // One array per column keeps the statement at twenty parameters however many rows there are. The
  // function joins the arrays by position, so each pass of the loop must add exactly one element
  // to every array; a skipped one would shift later values into the wrong row.
  ArrayText country, city, currency, full, partial, arrival, departure, source;
  ArrayText fromS, fromNs, fromOff, toS, toNs, toOff;
  for (const model::NewRateInput& in : rows) {
    country.Bytes(in.Country);
    // A rate for the whole country is stored with a null city; the function turns the null into
    // the empty key only when it looks for overlaps.
    in.City ? city.Bytes(*in.City) : city.Null();
    currency.Bytes(in.Currency);
    full.Bytes(in.FullDay);
    partial.Bytes(in.PartialDayMin8h);
    arrival.Bytes(in.ArrivalDay);
    departure.Bytes(in.DepartureDay);
    fromS.Int(in.ValidFrom.seconds());
    fromNs.Int(in.ValidFrom.nanos());
    fromOff.Int(in.ValidFrom.offset());
    // A missing end becomes a range without an upper bound, which meets all later starts. A given
    // end belongs to the range, so a rate starting at that very instant overlaps.
    if (in.ValidTo) {
      toS.Int(in.ValidTo->seconds());
      toNs.Int(in.ValidTo->nanos());
      toOff.Int(in.ValidTo->offset());
    } else {
      toS.Null();
      toNs.Null();
      toOff.Null();
    }
    source.Bytes(in.SourceRegulation);
  }
  // With a table taking effect on 2025-01-01 this is 2024-12-31, the day on which open-ended rates
  // of the same keys are closed. Without it nothing is superseded, and such a rate makes the
  // overlapping rows refused.
  const std::optional<DateTime> dayBefore =
      t.SupersedeFrom ? std::optional(DayBefore(*t.SupersedeFrom)) : std::nullopt;
  Params p;
  // This order fixes $1 to $14. Several neighbours share a type, so the server would not notice
  // two swapped columns, such as full and partial.
  for (ArrayText* a : {&country, &city, &currency, &full, &partial, &arrival, &departure, &fromS,
                       &fromNs, &fromOff, &toS, &toNs, &toOff, &source})
    p.Text(std::move(*a).Done());
  p.Bytes(createdBy).Int8(now.seconds()).Int4(now.nanos()).Int4(now.offset());
  if (dayBefore) {
    // Only the seconds are sent: the function stores the end with zero nanoseconds and a zero
    // offset.
    p.Int8(dayBefore->seconds());
  } else {
    p.Null();
  }
  p.Text(t.DryRun ? "true" : "false");

  auto r = co_await run(TableStatement(kImport), p, !t.DryRun, deadlineFor(ctx));
  if (!r) {
    // The ids would have come with the lost answer, so the entry identifies the import by caller,
    // time and row count instead.
    if (Is(r.error(), ErrOutcomeUnknown) && log != nullptr) {
      // The table is stored whole or not at all: the operator finds it, if at all, in the
      // history under this caller and instant.
      log->Error("outcome unknown",
                 {{"op", "import"},
                  {"rows", std::to_string(rows.size())},
                  {"effective", t.SupersedeFrom ? t.SupersedeFrom->DateOnly() : ""},
                  {"created_by", createdBy},
                  {"created_at", now.RFC3339()}});
    } else {
      logFailure("import", "", StateOf(r.error()), r.error());
    }
    co_return std::unexpected(r.error());
  }
  // The failed statement stores nothing. The error does not tell which row clashed, so the overlap
  // is returned as an error instead of in `Refused`.
  if (!r->ok()) {
    // A retire that lengthened a range of the table's keys after the checks.
    if (r->sqlState() == kRangeTaken) co_return std::unexpected(ErrOverlap);
    Error err = SqlError(*r);
    logFailure("import", "", r->sqlState(), err);
    co_return std::unexpected(err);
  }
  // Zero means that no first number has arrived; the function sends the counter plus one, so 1 for
  // a counter at 0.
  int64_t first = 0;
  for (int i = 0; i < r->rows(); ++i) {
    switch (r->int4(i, 0)) {
      case 0:
        // The function counts rows from 1 and the outcome from 0: number 3 there is index 2 here.
        out.Refused.push_back(RowRefusal{static_cast<std::size_t>(r->int8(i, 1) - 1), ErrOverlap});
        break;
      case 1:
        first = r->int8(i, 1);
        break;
      default: {
        // Column 0 holds the kind, so the rate starts at column 1, not 0 as in `InForce`. The row
        // shows the rate before the change, so the new end is set here, equal to what the function
        // writes.
        model::Rate retired = RateOfRow(*r, i, 1);
        retired.ValidTo = dayBefore;
        out.Retired.emplace_back(retired);
      }
    }
  }
  // Must come before the check on `first`: when rows are refused, the function returns without
  // sending a first number.
  if (!out.Refused.empty()) co_return out;
  if (first == 0) co_return std::unexpected(Unavailable("unexpected answer to import"));
  out.Created.reserve(rows.size());
  // Repeats the function's numbering, which adds the row's position, counted from 1, to the
  // counter. With the counter at 40, `first` is 41 and three rows become PDR-41 to PDR-43. A
  // change to the numbering on one side must be made on the other.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out.Created.emplace_back(model::MakeRate(
        rows[i], "PDR-" + std::to_string(first + static_cast<int64_t>(i)), createdBy, now));
  }
  co_return out;
}

}  // namespace tarvex::store::pg
