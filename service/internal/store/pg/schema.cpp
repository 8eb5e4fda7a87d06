#include "store/pg/schema.h"

#include <chrono>
#include <string>

#include "store/pg/rows.h"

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

// Any constant both sides agree on: the lock serialises migrations of one database only.
constexpr std::string_view kLockKey = "7526840571002117889";

std::string textOf(const platform::pg::Result& r) {
  return r.rows() > 0 && !r.isNull(0, 0) ? std::string(r.bytes(0, 0)) : std::string();
}

}  // namespace

const std::vector<std::string_view>& Migrations() {
  static const std::vector<std::string_view> all = {kVersion1, TablesMigration()};
  return all;
}

platform::Task<platform::Error> Migrate(platform::pg::Connection& conn) {
  using platform::Error;
  // Waiting for another instance's migration is part of this one, so the deadline is long.
  constexpr auto deadline = 60s;
  std::string begin = "BEGIN; SELECT pg_advisory_xact_lock(" + std::string(kLockKey) +
                      ");"
                      "CREATE TABLE IF NOT EXISTS tarvex_schema_migrations ("
                      " version int4 PRIMARY KEY,"
                      " applied_at timestamptz NOT NULL DEFAULT clock_timestamp());"
                      "SELECT coalesce(max(version), 0)::text FROM tarvex_schema_migrations";
  platform::pg::Outcome o = co_await conn.Simple(begin, deadline);
  Error failed;
  if (o.error) co_return Wrap("migrating the schema: ", o.error);
  if (!o.result.ok()) {
    failed = Error::New("migrating the schema: " + o.result.message());
  } else {
    const std::size_t have = std::stoul("0" + textOf(o.result));
    const auto& all = Migrations();
    for (std::size_t v = have + 1; v <= all.size() && !failed; ++v) {
      std::string sql(all[v - 1]);
      sql += ";INSERT INTO tarvex_schema_migrations (version) VALUES (" + std::to_string(v) + ")";
      platform::pg::Outcome step = co_await conn.Simple(sql, deadline);
      if (step.error) co_return Wrap("migrating the schema: ", step.error);
      if (!step.result.ok()) {
        failed = Error::New("migrating the schema to version " + std::to_string(v) + ": " +
                            step.result.message());
      }
    }
  }
  platform::pg::Outcome end = co_await conn.Simple(failed ? "ROLLBACK" : "COMMIT", deadline);
  if (failed) co_return failed;
  if (end.error) co_return Wrap("migrating the schema: ", end.error);
  if (!end.result.ok()) co_return Error::New("migrating the schema: " + end.result.message());
  co_return Error();
}

}  // namespace tarvex::store::pg
