/*
 * Holds the PostgreSQL schema as a list of numbered SQL steps and brings a database up to the
 * newest of them. `Migrate` drives it: it reads the applied version from
 * `tarvex_schema_migrations`, and on a current schema changes nothing but asks `checkPrivileges`
 * whether the role can do the service's work. On an older schema it takes an advisory lock, reads
 * the version again and runs the steps still due in one transaction, each recording its own
 * number. That table is the only memory of what ran, so a step's place in `Migrations` must not
 * change once a database has recorded it.
 */
#include "store/pg/schema.h"

#include <chrono>
#include <string>

#include "store/pg/rows.h"
#include "store/store.h"

namespace tarvex::store::pg {
namespace {

using namespace std::chrono_literals;

// Texts are bytea, so any bytes come back as they went in. A date-time is three integers:
// seconds since 0001-01-01T00:00:00Z, nanoseconds, and its own UTC offset in seconds.
// `validity` is the closed range of instants in nanoseconds (numeric: year 9999 in nanoseconds
// does not fit in int8), so ranges that share a single nanosecond overlap. An open range that
// starts after the far-future end is the single instant of its start.
constexpr std::string_view kVersion1 = R"sql(
CREATE EXTENSION IF NOT EXISTS btree_gist;

-- The last rate number issued. Creating a rate takes it up by one in the same transaction as
-- the insert, so a refused creation rolls the number back: ids have no gaps.
CREATE TABLE per_diem_rate_seq (
  only_row boolean PRIMARY KEY DEFAULT true CHECK (only_row),
  last int8 NOT NULL CHECK (last >= 0)
);
INSERT INTO per_diem_rate_seq (last) VALUES (0);

CREATE TABLE per_diem_rates (
  seq int8 PRIMARY KEY CHECK (seq > 0),           -- the rate id is 'PDR-' || seq
  country bytea NOT NULL,
  city bytea,                                     -- NULL for a rate of the whole country
  city_key bytea GENERATED ALWAYS AS (coalesce(city, ''::bytea)) STORED,
  currency bytea NOT NULL,
  full_day bytea NOT NULL,
  partial_day_min8h bytea NOT NULL,
  arrival_day bytea NOT NULL,
  departure_day bytea NOT NULL,
  valid_from_s int8 NOT NULL,
  valid_from_ns int4 NOT NULL CHECK (valid_from_ns BETWEEN 0 AND 999999999),
  valid_from_off int4 NOT NULL,
  valid_to_s int8,
  valid_to_ns int4 CHECK (valid_to_ns BETWEEN 0 AND 999999999),
  valid_to_off int4,
  source_regulation bytea NOT NULL,
  created_by bytea NOT NULL,
  created_at_s int8 NOT NULL,
  created_at_ns int4 NOT NULL CHECK (created_at_ns BETWEEN 0 AND 999999999),
  created_at_off int4 NOT NULL,
  attestation_ref bytea,
  validity numrange GENERATED ALWAYS AS (numrange(
    valid_from_s::numeric * 1000000000 + valid_from_ns,
    coalesce(valid_to_s::numeric * 1000000000 + valid_to_ns,
             greatest(valid_from_s::numeric * 1000000000 + valid_from_ns, 315537811200000000000)),
    '[]')) STORED,
  CHECK ((valid_to_s IS NULL) = (valid_to_ns IS NULL) AND (valid_to_s IS NULL) = (valid_to_off IS NULL)),
  -- No two rates of one country and city key share an instant, whoever writes the table.
  CONSTRAINT per_diem_rates_no_overlap
    EXCLUDE USING gist (country WITH =, city_key WITH =, validity WITH &&)
);

-- Every create, retire and attestation, with who, when, and the rate before and after
-- (bytea values as hex text). Rows are only ever added.
CREATE TABLE per_diem_rate_history (
  change_id bigserial PRIMARY KEY,
  rate_id text NOT NULL,
  action text NOT NULL CHECK (action IN ('create', 'retire', 'attest')),
  principal bytea,                                -- NULL for an attestation: none is given
  at_s int8, at_ns int4, at_off int4,             -- the caller's instant; NULL for an attestation
  recorded_at timestamptz NOT NULL DEFAULT clock_timestamp(),
  before jsonb,
  after jsonb NOT NULL
);

CREATE FUNCTION per_diem_rate_history_is_append_only() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  RAISE EXCEPTION 'per_diem_rate_history is append-only' USING ERRCODE = 'insufficient_privilege';
END $$;
CREATE TRIGGER per_diem_rate_history_append_only
  BEFORE UPDATE OR DELETE ON per_diem_rate_history
  FOR EACH ROW EXECUTE FUNCTION per_diem_rate_history_is_append_only();
CREATE TRIGGER per_diem_rate_history_no_truncate
  BEFORE TRUNCATE ON per_diem_rate_history
  FOR EACH STATEMENT EXECUTE FUNCTION per_diem_rate_history_is_append_only();

-- Issues the next number and stores the rate under it, in one transaction with its history
-- row. An overlap fails the insert with exclusion_violation and takes the number back with it.
CREATE FUNCTION per_diem_rate_create(
  p_country bytea, p_city bytea, p_currency bytea, p_full_day bytea, p_partial bytea,
  p_arrival bytea, p_departure bytea, p_from_s int8, p_from_ns int4, p_from_off int4,
  p_to_s int8, p_to_ns int4, p_to_off int4, p_source bytea, p_by bytea,
  p_at_s int8, p_at_ns int4, p_at_off int4) RETURNS int8 LANGUAGE plpgsql AS $$
DECLARE
  n int8;
  r per_diem_rates;
BEGIN
  UPDATE per_diem_rate_seq SET last = last + 1 RETURNING last INTO n;
  INSERT INTO per_diem_rates (seq, country, city, currency, full_day, partial_day_min8h,
      arrival_day, departure_day, valid_from_s, valid_from_ns, valid_from_off, valid_to_s,
      valid_to_ns, valid_to_off, source_regulation, created_by, created_at_s, created_at_ns,
      created_at_off)
    VALUES (n, p_country, p_city, p_currency, p_full_day, p_partial, p_arrival, p_departure,
      p_from_s, p_from_ns, p_from_off, p_to_s, p_to_ns, p_to_off, p_source, p_by,
      p_at_s, p_at_ns, p_at_off)
    RETURNING * INTO r;
  INSERT INTO per_diem_rate_history (rate_id, action, principal, at_s, at_ns, at_off, after)
    VALUES ('PDR-' || n, 'create', p_by, p_at_s, p_at_ns, p_at_off, to_jsonb(r));
  RETURN n;
END $$;

-- Gives a rate a new last day. status: 0 done, 1 no such rate, 2 already retired (its last day
-- lies before p_today_s), 3 the new last day lies before its first. The rate's values before
-- the change come back with the status. A new range that meets another rate of the same key
-- fails the update with exclusion_violation.
CREATE FUNCTION per_diem_rate_retire(
  p_seq int8, p_to_s int8, p_to_ns int4, p_to_off int4, p_today_s int8, p_by bytea,
  p_at_s int8, p_at_ns int4, p_at_off int4)
RETURNS TABLE (status int4, o_seq int8, o_country bytea, o_city bytea, o_currency bytea,
  o_full_day bytea, o_partial bytea, o_arrival bytea, o_departure bytea, o_from_s int8,
  o_from_ns int4, o_from_off int4, o_to_s int8, o_to_ns int4, o_to_off int4, o_source bytea,
  o_by bytea, o_at_s int8, o_at_ns int4, o_at_off int4, o_ref bytea)
LANGUAGE plpgsql AS $$
DECLARE
  cur per_diem_rates;
  upd per_diem_rates;
  s int4 := 0;
BEGIN
  SELECT * INTO cur FROM per_diem_rates WHERE seq = p_seq FOR UPDATE;
  IF NOT FOUND THEN
    status := 1;
    RETURN NEXT;
    RETURN;
  END IF;
  IF cur.valid_to_s IS NOT NULL AND cur.valid_to_s < p_today_s THEN
    s := 2;
  ELSIF (p_to_s, p_to_ns) < (cur.valid_from_s, cur.valid_from_ns) THEN
    s := 3;
  ELSE
    UPDATE per_diem_rates SET valid_to_s = p_to_s, valid_to_ns = p_to_ns, valid_to_off = p_to_off
      WHERE seq = p_seq RETURNING * INTO upd;
    INSERT INTO per_diem_rate_history (rate_id, action, principal, at_s, at_ns, at_off, before, after)
      VALUES ('PDR-' || p_seq, 'retire', p_by, p_at_s, p_at_ns, p_at_off, to_jsonb(cur), to_jsonb(upd));
  END IF;
  RETURN QUERY SELECT s, cur.seq, cur.country, cur.city, cur.currency, cur.full_day,
    cur.partial_day_min8h, cur.arrival_day, cur.departure_day, cur.valid_from_s,
    cur.valid_from_ns, cur.valid_from_off, cur.valid_to_s, cur.valid_to_ns, cur.valid_to_off,
    cur.source_regulation, cur.created_by, cur.created_at_s, cur.created_at_ns,
    cur.created_at_off, cur.attestation_ref;
END $$;

-- Records an attestation reference; false when no rate has the number.
CREATE FUNCTION per_diem_rate_attest(p_seq int8, p_ref bytea) RETURNS boolean
LANGUAGE plpgsql AS $$
DECLARE
  cur per_diem_rates;
  upd per_diem_rates;
BEGIN
  SELECT * INTO cur FROM per_diem_rates WHERE seq = p_seq FOR UPDATE;
  IF NOT FOUND THEN
    RETURN false;
  END IF;
  UPDATE per_diem_rates SET attestation_ref = p_ref WHERE seq = p_seq RETURNING * INTO upd;
  INSERT INTO per_diem_rate_history (rate_id, action, before, after)
    VALUES ('PDR-' || p_seq, 'attest', to_jsonb(cur), to_jsonb(upd));
  RETURN true;
END $$;
)sql";

// An open range runs on without end: it meets every later start, also one after the far-future
// day (9999-12-31T12:00:00Z), as the in-memory store has it. A closed range keeps its end.
constexpr std::string_view kVersion2 = R"sql(
ALTER TABLE per_diem_rates DROP CONSTRAINT per_diem_rates_no_overlap;
ALTER TABLE per_diem_rates DROP COLUMN validity;
ALTER TABLE per_diem_rates ADD COLUMN validity numrange GENERATED ALWAYS AS (numrange(
  valid_from_s::numeric * 1000000000 + valid_from_ns,
  valid_to_s::numeric * 1000000000 + valid_to_ns,
  '[]')) STORED;
ALTER TABLE per_diem_rates ADD CONSTRAINT per_diem_rates_no_overlap
  EXCLUDE USING gist (country WITH =, city_key WITH =, validity WITH &&);
)sql";

// Views that show the register in SQL's own types, for auditors, reports and BI tools; the
// tables under them keep every byte as it was sent. A text that is valid UTF-8 (without NUL)
// reads as text, anything else in PostgreSQL's bytea escape form (printable ASCII as it is, a
// backslash doubled, any other byte as \ooo). Amounts are numeric (NULL for a text that is no
// amount, which only a writer other than tarvex can store), instants timestamptz to the
// microsecond, cut down, each beside its own UTC offset. REQUIRES: a UTF8 database.
constexpr std::string_view kVersion3 = R"sql(
CREATE FUNCTION per_diem_rate_readable_text(b bytea) RETURNS text
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$
  SELECT CASE WHEN encode(b, 'hex') ~ ('^(0[1-9a-f]|[1-7][0-9a-f]'
      '|c[2-9a-f][89ab][0-9a-f]|d[0-9a-f][89ab][0-9a-f]'
      '|e0[ab][0-9a-f][89ab][0-9a-f]|e[1-9a-cef][89ab][0-9a-f][89ab][0-9a-f]'
      '|ed[89][0-9a-f][89ab][0-9a-f]'
      '|f0[9ab][0-9a-f][89ab][0-9a-f][89ab][0-9a-f]'
      '|f[1-3][89ab][0-9a-f][89ab][0-9a-f][89ab][0-9a-f]'
      '|f48[0-9a-f][89ab][0-9a-f][89ab][0-9a-f])*$')
    THEN convert_from(b, 'UTF8') ELSE encode(b, 'escape') END
$$;

CREATE FUNCTION per_diem_rate_readable_amount(b bytea) RETURNS numeric
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$
  SELECT CASE WHEN encode(b, 'escape') ~ '^[0-9]+\.[0-9]{2}$'
    THEN encode(b, 'escape')::numeric END
$$;

-- Seconds since 0001-01-01T00:00:00Z and nanoseconds.
CREATE FUNCTION per_diem_rate_readable_instant(s int8, ns int4) RETURNS timestamptz
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$
  SELECT to_timestamp(s - 62135596800) + (ns / 1000) * interval '1 microsecond'
$$;

CREATE FUNCTION per_diem_rate_readable_offset(off int4) RETURNS interval
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$
  SELECT make_interval(secs => off)
$$;

-- A rate row as to_jsonb wrote it into the history (bytea as "\x" and hex digits), with the
-- columns of per_diem_rates_readable.
CREATE FUNCTION per_diem_rate_readable_json(j jsonb) RETURNS jsonb
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$
  SELECT jsonb_build_object(
    'rate_id', 'PDR-' || (j->>'seq'),
    'country', per_diem_rate_readable_text(decode(substr(j->>'country', 3), 'hex')),
    'city', per_diem_rate_readable_text(decode(substr(j->>'city', 3), 'hex')),
    'currency', per_diem_rate_readable_text(decode(substr(j->>'currency', 3), 'hex')),
    'full_day', per_diem_rate_readable_amount(decode(substr(j->>'full_day', 3), 'hex')),
    'partial_day_min8h',
      per_diem_rate_readable_amount(decode(substr(j->>'partial_day_min8h', 3), 'hex')),
    'arrival_day', per_diem_rate_readable_amount(decode(substr(j->>'arrival_day', 3), 'hex')),
    'departure_day',
      per_diem_rate_readable_amount(decode(substr(j->>'departure_day', 3), 'hex')),
    'valid_from', per_diem_rate_readable_instant((j->>'valid_from_s')::int8,
                                                 (j->>'valid_from_ns')::int4),
    'valid_from_offset', per_diem_rate_readable_offset((j->>'valid_from_off')::int4),
    'valid_to', per_diem_rate_readable_instant((j->>'valid_to_s')::int8,
                                               (j->>'valid_to_ns')::int4),
    'valid_to_offset', per_diem_rate_readable_offset((j->>'valid_to_off')::int4),
    'source_regulation',
      per_diem_rate_readable_text(decode(substr(j->>'source_regulation', 3), 'hex')),
    'created_by', per_diem_rate_readable_text(decode(substr(j->>'created_by', 3), 'hex')),
    'created_at', per_diem_rate_readable_instant((j->>'created_at_s')::int8,
                                                 (j->>'created_at_ns')::int4),
    'created_at_offset', per_diem_rate_readable_offset((j->>'created_at_off')::int4),
    'attestation_ref',
      per_diem_rate_readable_text(decode(substr(j->>'attestation_ref', 3), 'hex')))
$$;

CREATE VIEW per_diem_rates_readable AS
SELECT 'PDR-' || seq AS rate_id,
  per_diem_rate_readable_text(country) AS country,
  per_diem_rate_readable_text(city) AS city,
  per_diem_rate_readable_text(currency) AS currency,
  per_diem_rate_readable_amount(full_day) AS full_day,
  per_diem_rate_readable_amount(partial_day_min8h) AS partial_day_min8h,
  per_diem_rate_readable_amount(arrival_day) AS arrival_day,
  per_diem_rate_readable_amount(departure_day) AS departure_day,
  per_diem_rate_readable_instant(valid_from_s, valid_from_ns) AS valid_from,
  per_diem_rate_readable_offset(valid_from_off) AS valid_from_offset,
  per_diem_rate_readable_instant(valid_to_s, valid_to_ns) AS valid_to,
  per_diem_rate_readable_offset(valid_to_off) AS valid_to_offset,
  per_diem_rate_readable_text(source_regulation) AS source_regulation,
  per_diem_rate_readable_text(created_by) AS created_by,
  per_diem_rate_readable_instant(created_at_s, created_at_ns) AS created_at,
  per_diem_rate_readable_offset(created_at_off) AS created_at_offset,
  per_diem_rate_readable_text(attestation_ref) AS attestation_ref,
  seq
FROM per_diem_rates;

CREATE VIEW per_diem_rate_history_readable AS
SELECT change_id, rate_id, action,
  per_diem_rate_readable_text(principal) AS performed_by,
  per_diem_rate_readable_instant(at_s, at_ns) AS at,
  per_diem_rate_readable_offset(at_off) AS at_offset,
  recorded_at,
  per_diem_rate_readable_json(before) AS before,
  per_diem_rate_readable_json(after) AS after
FROM per_diem_rate_history;
)sql";

// The rates in the order of their ids as text (PDR-10 before PDR-2), so that a listing reads
// them from its first row on instead of sorting the whole table first.
constexpr std::string_view kVersion4 = R"sql(
CREATE INDEX per_diem_rates_by_id ON per_diem_rates ((('PDR-' || seq::text)) COLLATE "C");
)sql";

// Any constant both sides agree on: the lock serialises migrations of one database only.
constexpr std::string_view kLockKey = "7526840571002117889";

// What the service's role needs on a current schema, as GRANT statements for what it lacks
// (empty when nothing is missing), in the role's own terms: its schema, its name.
constexpr std::string_view kMissingGrants = R"sql(
WITH need(kind, obj, priv) AS (VALUES
  ('TABLE', 'per_diem_rates', 'SELECT'), ('TABLE', 'per_diem_rates', 'INSERT'),
  ('TABLE', 'per_diem_rates', 'UPDATE'), ('TABLE', 'per_diem_rate_seq', 'SELECT'),
  ('TABLE', 'per_diem_rate_seq', 'UPDATE'), ('TABLE', 'per_diem_rate_history', 'SELECT'),
  ('TABLE', 'per_diem_rate_history', 'INSERT'), ('TABLE', 'tarvex_schema_migrations', 'SELECT'),
  ('SEQUENCE', 'per_diem_rate_history_change_id_seq', 'USAGE')),
missing AS (
  SELECT kind, obj, string_agg(priv, ', ') AS privs FROM need
  WHERE NOT CASE kind WHEN 'TABLE' THEN has_table_privilege(obj, priv)
                      ELSE has_sequence_privilege(obj, priv) END
  GROUP BY kind, obj)
SELECT coalesce(string_agg(format('GRANT %s ON %s %I TO %I;', privs, kind, obj, current_user),
                           ' ' ORDER BY kind DESC, obj), '')
FROM missing
)sql";

// The first cell of an answer as an owned string. No row, a NULL and an empty text all come back
// as "", so callers can test one thing, `empty()`, for "nothing there".
std::string textOf(const platform::pg::Result& r) {
  // The row count is tested first, so that `isNull` and `bytes` are asked only about a row that
  // exists.
  return r.rows() > 0 && !r.isNull(0, 0) ? std::string(r.bytes(0, 0)) : std::string();
}

// A role short of a privilege: an operator's fault, with what to do about it.
platform::Error privilegeFault(std::string text) {
  // Wrapping `ErrMisconfigured` lets a caller tell this fault apart with `Is`; the other failures
  // here, made with `Error::New`, carry only their text.
  return Wrap("per_diem_rate: " + text, ErrMisconfigured);
}

// Nothing when the role has every privilege the service needs on the current schema; else
// the configuration fault that names the grants.
platform::Task<platform::Error> checkPrivileges(platform::pg::Connection& conn,
                                                platform::pg::Duration deadline) {
  // The functions of versions 1 to 4 are not SECURITY DEFINER, so they run with the caller's own
  // rights, and the role needs the table privileges their statements use. USAGE on the sequence is
  // among them because inserting a history row draws `change_id` from it. A migration that gives
  // the service a further table or sequence to use needs its rows in `kMissingGrants` too, or this
  // check passes while requests fail.
  platform::pg::Outcome o = co_await conn.Simple(std::string(kMissingGrants), deadline);
  // `error` tells that the exchange with the server failed, `result` that the server answered with
  // a refusal. Both have to be looked at before the answer is read, here and after each call in
  // `Migrate`.
  if (!o.error.ok()) co_return Wrap("checking the role's privileges: ", o.error);
  if (!o.result.ok()) {
    // `has_table_privilege` raises an error for a table that does not exist, so a schema with one
    // of the listed tables gone ends here as a plain failure, not as a list of grants.
    co_return platform::Error::New("checking the role's privileges: " + o.result.message());
  }
  // One line of ready statements, tables before the sequence because TABLE sorts after SEQUENCE
  // and the order is descending. A role `svc` that lacks only INSERT on the history gives "GRANT
  // INSERT ON TABLE per_diem_rate_history TO svc;".
  const std::string grants = textOf(o.result);
  // With nothing missing, `string_agg` has no rows and yields NULL, which the query turns into ''.
  // An empty text is therefore the good answer, and a default `Error` is how success is returned.
  if (grants.empty()) co_return platform::Error();
  co_return privilegeFault(
      "the database role lacks privileges on the schema; as the owner of the tables run: " +
      grants);
}

}  // namespace

// The steps in order, where the entry at index i is version i + 1: `kVersion1` is version 1 and
// `TablesMigration()` version 5. New steps go at the end. One put in the middle would shift the
// numbers after it, and a database already at version 5 would skip it. The text of a step that has
// been applied is not run again either, so editing it changes new databases only.
const std::vector<std::string_view>& Migrations() {
  // Later steps build on earlier ones: version 2 drops the constraint and the column that version
  // 1 made, and the views of version 3 read version 1's tables. The list is local to the function
  // so that `TablesMigration()`, defined in another source file, is called on first use and not
  // during static initialisation, whose order across files is not fixed.
  static const std::vector<std::string_view> all = {kVersion1, kVersion2, kVersion3, kVersion4,
                                                    TablesMigration()};
  // The vector lives until the program ends, so the reference stays valid. The entries are views
  // and own no text; the constants above are literals, which last as long.
  return all;
}

// Brings the schema on `conn` to the newest version, or confirms that it is there; an empty
// `Error` means success. Running it again is harmless, as steps already recorded are skipped. The
// connection must not be inside a transaction, because the BEGIN and COMMIT sent here would act on
// that one. Names in the SQL carry no schema, so the connection's search_path decides where the
// tables are found and created. `conn` is held by reference across the awaits and has to outlive
// the task.
platform::Task<platform::Error> Migrate(platform::pg::Connection& conn) {
  using platform::Error;
  // Waiting for another instance's migration is part of this one, so the deadline is long.
  constexpr auto deadline = 60s;
  // The list's length is also the newest version number, 5 at present, because numbering starts at
  // 1 without gaps. The 60 seconds above are passed afresh to each call, so a run with several
  // steps can take longer than that in all.
  const std::size_t newest = Migrations().size();

  // The applied version first, without DDL and without the lock: a role that may only read
  // and write the tables runs on a current schema.
  platform::pg::Outcome found = co_await conn.Simple(
      "SELECT coalesce(to_regclass('tarvex_schema_migrations')::text, '')", deadline);
  // `to_regclass` gives NULL for an unknown table where a plain SELECT would fail, so a new
  // database is not mistaken for an error and whatever fails here is a real one.
  if (!found.error.ok()) co_return Wrap("migrating the schema: ", found.error);
  if (!found.result.ok()) co_return Error::New("migrating the schema: " + found.result.message());
  // Stays 0 when there is no version table, which makes every step due.
  std::size_t applied = 0;
  if (!textOf(found.result).empty()) {
    // The table may exist and be empty; `max` is then NULL and the coalesce reads it as version 0.
    platform::pg::Outcome v = co_await conn.Simple(
        "SELECT coalesce(max(version), 0)::text FROM tarvex_schema_migrations", deadline);
    if (!v.error.ok()) co_return Wrap("migrating the schema: ", v.error);
    if (!v.result.ok()) {
      // The version table is there but the role may not read it. The privilege check turns the
      // bare refusal into the statements an operator has to run, and SELECT on
      // `tarvex_schema_migrations` is one of the rights it looks for.
      if (v.result.sqlState() == kInsufficientPrivilege)
        co_return co_await checkPrivileges(conn, deadline);
      co_return Error::New("migrating the schema: " + v.result.message());
    }
    // `std::stoul` throws on an empty string, and the leading "0" prevents that: "" becomes "0"
    // and gives 0, "5" becomes "05" and gives 5. The base is 10 by default, so the zero does not
    // make the number octal.
    applied = std::stoul("0" + textOf(v.result));
  }
  // The comparison is >= because the database may be ahead of this program: at version 6 with 5
  // known here, nothing is undone and only the privileges are checked. Returning before BEGIN is
  // what lets a role without CREATE start on a current schema.
  if (applied >= newest) co_return co_await checkPrivileges(conn, deadline);

  // The lock belongs to the transaction and goes with its COMMIT or ROLLBACK, so no unlock is
  // needed. It comes before the CREATE TABLE because two sessions running CREATE TABLE IF NOT
  // EXISTS at once can still collide. The version is selected last, after any wait for the lock;
  // under PostgreSQL's default isolation, read committed, that statement sees what the previous
  // holder committed.
  std::string begin = "BEGIN; SELECT pg_advisory_xact_lock(" + std::string(kLockKey) +
                      ");"
                      "CREATE TABLE IF NOT EXISTS tarvex_schema_migrations ("
                      " version int4 PRIMARY KEY,"
                      " applied_at timestamptz NOT NULL DEFAULT clock_timestamp());"
                      "SELECT coalesce(max(version), 0)::text FROM tarvex_schema_migrations";
  platform::pg::Outcome o = co_await conn.Simple(begin, deadline);
  // The first refusal by the server is kept here instead of returned, so that the ROLLBACK below
  // is sent first. `denied` marks a refusal for want of a privilege, which gets a different
  // message at the end.
  Error failed;
  bool denied = false;
  // A failed exchange returns at once; only a refusal, which the server did answer, goes on to the
  // ROLLBACK.
  if (!o.error.ok()) co_return Wrap("migrating the schema: ", o.error);
  if (!o.result.ok()) {
    denied = o.result.sqlState() == kInsufficientPrivilege;
    failed = Error::New("migrating the schema: " + o.result.message());
  } else {
    // Read under the lock, this can be higher than `applied`. If that was 3 and another instance
    // migrated to 5 during the wait, `have` is 5, the loop does not run and the COMMIT closes a
    // transaction without new steps. Starting from `applied` would run versions 4 and 5 a second
    // time and fail on objects that exist.
    const std::size_t have = std::stoul("0" + textOf(o.result));
    const auto& all = Migrations();
    // With `have` at 3 this runs `all[3]` as version 4 and `all[4]` as version 5. It stops at the
    // first refusal, since PostgreSQL rejects further statements in an aborted transaction and
    // their messages would hide the cause.
    for (std::size_t v = have + 1; v <= all.size() && failed.ok(); ++v) {
      std::string sql(all[v - 1]);
      // The step and its number are written in the same transaction, so neither can be committed
      // without the other. The leading semicolon ends a step whose text has none of its own; after
      // one that does, it makes an empty statement, which PostgreSQL accepts. The primary key on
      // `version` refuses a number recorded twice.
      sql += ";INSERT INTO tarvex_schema_migrations (version) VALUES (" + std::to_string(v) + ")";
      platform::pg::Outcome step = co_await conn.Simple(sql, deadline);
      if (!step.error.ok()) co_return Wrap("migrating the schema: ", step.error);
      if (!step.result.ok()) {
        denied = step.result.sqlState() == kInsufficientPrivilege;
        // The number in the text is that of the step that failed, not the version the database is
        // left at: if version 5 is refused, version 4 from the same run is rolled back as well.
        failed = Error::New("migrating the schema to version " + std::to_string(v) + ": " +
                            step.result.message());
      }
    }
  }
  // Ends the transaction on both outcomes before a result is returned, which also releases the
  // advisory lock for an instance waiting on it. DDL is transactional in PostgreSQL, so a ROLLBACK
  // removes the tables, functions and views of this run, and the version table too if it was
  // created here.
  platform::pg::Outcome end = co_await conn.Simple(!failed.ok() ? "ROLLBACK" : "COMMIT", deadline);
  // Tested before `failed`, which is set as well in this case, so that a missing privilege is
  // reported as a configuration fault with its remedy. `applied` is the version read before the
  // lock, 0 on a new database; the server's own message stands in the brackets.
  if (denied) {
    co_return privilegeFault("the schema is at version " + std::to_string(applied) +
                             " and this tarvex needs version " + std::to_string(newest) +
                             ", which the database role may not make (" + failed.text() +
                             "); run tarvex once as the owner of the schema, or grant this role "
                             "CREATE on it");
  }
  // The refusal goes ahead of any trouble with the ROLLBACK, as it is the cause an operator needs.
  if (!failed.ok()) co_return failed;
  // The steps count as done only once COMMIT has succeeded. If the connection is lost during it,
  // the caller gets an error although the server may have committed; calling `Migrate` again
  // settles that, as it starts from the version it finds recorded.
  if (!end.error.ok()) co_return Wrap("migrating the schema: ", end.error);
  if (!end.result.ok()) co_return Error::New("migrating the schema: " + end.result.message());
  // Reached after a migration, or when another instance had finished it during the wait. The
  // grants are not checked on this path, only on those that return before BEGIN.
  co_return Error();
}

}  // namespace tarvex::store::pg
