/*
 * Runs the PostgreSQL store against a real database cluster and checks stored bytes, schema
 * upgrades, role privileges, deadlines and behaviour when the database goes away. The fixture
 * gives a test a new database and a store on it; the helpers drive the store's tasks to their end
 * on the test's own thread and turn answers into strings that are easy to compare. What the store
 * did is then checked from outside it, with SQL sent through `TestCluster` and with the log lines
 * the fixture collects. Tests that need a write to hang take a database lock from a second session
 * and release it at a chosen moment. The cluster is shared, so a test that stops it also has to
 * start it again.
 */
#include "store/pg/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "store/pg/schema.h"
#include "store/pg/store_testing.h"

namespace tarvex::store::pg {
namespace {

using model::NewRateInput;
using model::Rate;
using platform::DateTime;
using platform::Error;
using platform::pg::TestCluster;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const ListFilter activeOnly{.Country = "", .ActiveOnly = true};

// A macro rather than a constant, so that the compiler joins it with the literals around it into
// one SELECT. It names whole rows, which gives the unchunked statement of the listing test a
// realistic amount of work.
#define RATE_COLUMNS_FOR_TESTS                                                              \
  "seq, country, city, currency, full_day, partial_day_min8h, arrival_day, departure_day, " \
  "valid_from_s, valid_from_ns, valid_from_off, valid_to_s, valid_to_ns, valid_to_off, "    \
  "source_regulation, created_by, created_at_s, created_at_ns, created_at_off, attestation_ref"

// Holds the store together with what the store refers to: the runner its tasks run on, the logger
// and the clock's `wallNow`. `store` is declared last and so destroyed first, and `TearDown` drops
// it earlier still; a member the store uses has to stay above it.
class PgStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { store.reset(); }

  // A new store on a new database.
  void Reset() {
    // Dropped first, because the assignment below would keep the old store and its connections
    // alive until the new one had been built.
    store.reset();
    conninfo = FreshDatabase();
    store = Open(conninfo);
  }

  // Opens a further store, on any connection string, that shares the fixture's log. The clock
  // reads `wallNow` through `this` at the time of the call, so a test may change it after opening,
  // and the store must not outlive the fixture. `timeout` is the statement timeout; tests that
  // make a write wait pass a short one.
  std::unique_ptr<Store> Open(const std::string& info, platform::pg::Duration timeout = 5s) {
    Options o;
    o.conninfo = info;
    o.log = &log;
    o.clock = [this] { return wallNow; };
    o.connectTimeout = 2s;
    o.statementTimeout = timeout;
    return std::make_unique<Store>(std::move(o));
  }

  // Blocks until the task has finished, driving the io_context on this thread meanwhile.
  // Temporaries passed to a store operation within the same expression, such as
  // `run(store->Get(ctx, "PDR-1"))`, live until the whole expression ends, which meets the store's
  // rule that arguments outlive the task.
  template <class T>
  T run(platform::Task<T> task) {
    return runner.Run(std::move(task));
  }

  // Gives the new id or, on failure, the error text, so that one comparison with "PDR-1" both
  // checks the result and shows what went wrong.
  std::string Create(const NewRateInput& in) {
    auto r = run(store->Create(ctx, in, "alice", now));
    return r ? (*r)->RateID : r.error().text();
  }

  // Gives the end the store answered with, as RFC 3339, or the error text. The short date
  // "2024-12-31" therefore comes back as "2024-12-31T00:00:00Z".
  std::string Retire(std::string_view id, std::string_view to) {
    auto r = run(store->Retire(ctx, id, when(to), "bob", now));
    if (!r) return r.error().text();
    return (*r)->ValidTo ? (*r)->ValidTo->RFC3339() : "no ValidTo";
  }

  std::vector<std::string> ListIDs(ListFilter f = {}) {
    auto list = run(store->List(ctx, f));
    // The streamed part is evaluated only when the expectation fails, so `error()` is not called
    // on a listing that succeeded.
    EXPECT_TRUE(list.has_value()) << list.error().text();
    std::vector<std::string> ids;
    for (const RateRecord& r : list.value_or(std::vector<RateRecord>{})) ids.push_back(r->RateID);
    return ids;
  }

  // A failed read is recorded and yields an empty `Rate`, so the caller's comparisons fail in the
  // ordinary way instead of dereferencing a result that is not there.
  Rate Stored(std::string_view id) {
    auto r = run(store->Get(ctx, id));
    EXPECT_TRUE(r.has_value()) << id << ": " << r.error().text();
    return r ? **r : Rate();
  }

  // Matches the whole JSON field with its closing quote, so a line whose message merely begins
  // with `msg` is not counted. Each match adds a bool, that is 0 or 1.
  int count(std::string_view msg) const {
    int n = 0;
    for (const std::string& l : lines)
      n += l.find("\"msg\":\"" + std::string(msg) + "\"") != l.npos;
    return n;
  }

  platform::pg::TaskRunner runner;
  std::vector<std::string> lines;
  // The line arrives as a view, so its text is copied for use after the call.
  platform::Logger log{[this](std::string_view l) { lines.emplace_back(l); }};
  // This is 2024-05-15T20:30Z: the local date is already the 16th while the UTC date is the 15th,
  // so code that took today from the local date would differ.
  DateTime wallNow = when("2024-05-16T01:30:00+05:00");
  // This is 2024-05-15T02:00Z, again with a local date (the 14th) other than the UTC one. Its
  // offset of -4 hours is the -14400 that the history test expects.
  const DateTime now = when("2024-05-14T22:00:00-04:00");
  const platform::Context ctx;
  std::string conninfo;
  std::unique_ptr<Store> store;
};

// The end that stands for an open range is written down both as a C++ constant and as digits in
// the first migration, and the two must agree with `FarFuture`. Nine zeros appended as text turn
// seconds into nanoseconds without a multiplication that could overflow 64 bits.
TEST(SchemaTest, OpenRangesEndOnTheFarFuture) {
  const DateTime far = platform::FarFuture();
  EXPECT_EQ(std::string(kFarFutureNanos), std::to_string(far.seconds()) + "000000000");
  EXPECT_NE(std::string(Migrations()[0]).find(kFarFutureNanos), std::string::npos);
}

TEST_F(PgStoreTest, EveryByteAndEveryDateTimeComesBackAsStored) {
  // Strings with a NUL inside are built with an explicit length, since a plain literal would end
  // at the NUL. The edge years also carry offsets that push the instant past them:
  // 9999-12-31T23:59:59.999999999-23:59 is 10000-01-01T23:58:59.999999999Z, and midnight of
  // 0001-01-01 at +01:00 is an hour before year 1 in UTC.
  struct Case {
    std::string name;
    NewRateInput in;
    DateTime createdAt;
  } cases[] = {
      {"bytes that are not text",
       input(std::string("D\0E", 3), std::string("K\xf6ln\0\xff", 6), "2024-01-01"),
       when("2024-03-01T10:00:00.5-03:30")},
      {"an empty city is not an absent one", input("DE", "", "2024-01-01"),
       when("2024-03-01T10:00:00Z")},
      {"nanoseconds and offsets of every field",
       input("DE", "Berlin", "2024-01-01T09:00:00.000000001+02:00",
             "2024-12-31T23:59:59.999999999-09:30"),
       when("2024-03-01T10:00:00.123456789+14:00")},
      {"year 1", input("DE", "Aachen", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000000001Z"),
       when("0001-01-01T00:00:00+01:00")},
      {"year 9999", input("DE", "Bonn", "9999-12-31T23:59:59.999999999Z"),
       when("9999-12-31T23:59:59.999999999-23:59")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.in.SourceRegulation = std::string("BRKG \0\xfe", 7);
    // The leading zeros show that an amount is kept as the text it came as; a trip through a
    // number would give 7.50.
    c.in.FullDay = "007.50";
    auto got = run(store->Create(ctx, c.in, std::string("car\0ol", 6), c.createdAt));
    ASSERT_TRUE(got.has_value()) << got.error().text();
    Rate want;
    // Taken from the answer, because the cases share one database and their ids run on from case
    // to case. They do not collide, as they differ in country or city.
    want.RateID = (*got)->RateID;
    want.Country = c.in.Country;
    want.City = c.in.City;
    // The currency and the three amounts below are not set by the cases; they are what `input`
    // fills in.
    want.Currency = "EUR";
    want.FullDay = "007.50";
    want.PartialDayMin8h = "14.00";
    want.ArrivalDay = "14.00";
    want.DepartureDay = "14.00";
    want.ValidFrom = c.in.ValidFrom;
    want.ValidTo = c.in.ValidTo;
    want.SourceRegulation = c.in.SourceRegulation;
    want.CreatedBy = std::string("car\0ol", 6);
    want.CreatedAt = c.createdAt;
    EXPECT_EQ(**got, want);
    EXPECT_EQ(Stored(want.RateID), want);
    // And through a store that has never seen it: the values come from the database.
    auto other = Open(conninfo);
    auto again = run(other->Get(ctx, want.RateID));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(**again, want);
    // Offset and text form are compared on their own, so the check does not depend on whether
    // equality of two `DateTime`s looks at the offset.
    EXPECT_EQ((*again)->CreatedAt.offset(), c.createdAt.offset());
    EXPECT_EQ((*again)->CreatedAt.RFC3339(), c.createdAt.RFC3339());
  }
}

TEST_F(PgStoreTest, HistoryRecordsEveryChangeAndOnlyGrows) {
  ASSERT_EQ(Create(de("2024-01-01")), "PDR-1");
  ASSERT_EQ(Retire("PDR-1", "2024-12-31"), "2024-12-31T00:00:00Z");
  // The reference is a prefix and 64 hex digits; the same string is built again below to work out
  // how it looks in the history.
  ASSERT_TRUE(run(store->AttachAttestation(ctx, "PDR-1", "sha256:" + std::string(64, 'c'))).ok());
  Retire("PDR-1", "2023-01-01");  // refused: leaves no trace
  const std::string rows = TestCluster::Query(
      conninfo,
      "SELECT string_agg(concat_ws(' ', rate_id, action, convert_from(principal, 'UTF8'), at_s,"
      " at_off, before->>'valid_to_s', after->>'valid_to_s', after->>'attestation_ref'), '; '"
      " ORDER BY change_id) FROM per_diem_rate_history");
  // Both changes were given `now`, so the create and retire rows carry the same seconds and the
  // same offset.
  const std::string nowSecs = std::to_string(now.seconds());
  std::string refHex = "\\x";
  // A bytea inside JSON reads as \x and two lowercase hex digits for each byte: 's' is 0x73 and
  // gives "73". The byte is taken as unsigned so that the shift gives an index from 0 to 15.
  for (unsigned char c : "sha256:" + std::string(64, 'c')) {
    refHex += "0123456789abcdef"[c >> 4];
    refHex += "0123456789abcdef"[c & 15];
  }
  const std::string to = std::to_string(when("2024-12-31").seconds());
  // `concat_ws` leaves out NULLs, so the rows differ in length. The create row has no end and no
  // reference; the retire row shows only its new end, because the old one was open; the attest row
  // has neither principal nor time and shows the same end before and after. The refused retirement
  // would appear as a fourth row.
  EXPECT_EQ(rows, "PDR-1 create alice " + nowSecs + " -14400; PDR-1 retire bob " + nowSecs +
                      " -14400 " + to + "; PDR-1 attest " + to + " " + to + " " + refHex);
  // TRUNCATE is tried as well as DELETE because PostgreSQL does not fire row triggers for it, so a
  // guard on rows alone would let it through.
  for (const char* sql : {"UPDATE per_diem_rate_history SET action = 'create'",
                          "DELETE FROM per_diem_rate_history", "TRUNCATE per_diem_rate_history"}) {
    SCOPED_TRACE(sql);
    EXPECT_THAT(TestCluster::Exec(conninfo, sql), HasSubstr("append-only"));
  }
}

TEST_F(PgStoreTest, ViewsShowTheRegisterInSQLTypes) {
  // Bytes that cannot be PostgreSQL text are shown as octal escapes: 0xf6 is \366. That covers
  // invalid UTF-8, an encoded surrogate and a NUL, while a backslash in valid text stays single.
  // Timestamps hold microseconds, so .123456789 reads .123456, and 09:00 at +02:00 reads 07:00 in
  // UTC with the offset in its own column.
  struct Case {
    std::string name;
    NewRateInput in;
    std::string column;  // of per_diem_rates_readable
    std::string want;    // as psql shows it, time zone UTC
  } cases[] = {
      {"UTF-8 text", input("DE", "K\xc3\xb6ln", "2024-01-01"), "city", "K\xc3\xb6ln"},
      {"a backslash in text", input("DE", "a\\b", "2024-01-01"), "city", "a\\b"},
      {"bytes that are not UTF-8", input("DE", "K\xf6ln", "2024-01-01"), "city", "K\\366ln"},
      {"a surrogate's encoding", input("DE", "\xed\xa0\x80", "2024-01-01"), "city",
       "\\355\\240\\200"},
      {"a NUL", input("DE", std::string("a\0b", 3), "2024-01-01"), "city", "a\\000b"},
      {"no city", input("DE", std::nullopt, "2024-01-01"), "coalesce(city, 'NULL')", "NULL"},
      {"an amount", input("DE", "Bonn", "2024-01-01"), "full_day + 0.01", "28.01"},
      {"an instant and its offset", input("DE", "Jena", "2024-01-01T09:00:00.123456789+02:00"),
       "valid_from || ' ' || valid_from_offset", "2024-01-01 07:00:00.123456+00 02:00:00"},
      {"year 1", input("DE", "Ulm", "0001-01-01T00:00:00Z"), "valid_from::text",
       "0001-01-01 00:00:00+00"},
      {"an open end", input("DE", "Gera", "2024-01-01"), "coalesce(valid_to::text, 'open')",
       "open"},
      {"a closed end", input("DE", "Hof", "2024-01-01", "2024-12-31"),
       "valid_to || ' ' || valid_to_offset", "2024-12-31 00:00:00+00 00:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database for each case makes its rate PDR-1, the id the query asks for.
    Reset();
    ASSERT_EQ(Create(c.in), "PDR-1");
    // The session's time zone decides how timestamps print, so it is fixed first. The condition on
    // `country` also shows that the view's column compares with plain text.
    EXPECT_EQ(TestCluster::Query(conninfo, "SET TIME ZONE 'UTC'; SELECT " + c.column +
                                               " FROM per_diem_rates_readable"
                                               " WHERE rate_id = 'PDR-1' AND country = 'DE'"),
              c.want);
  }
  // The history's rows before and after a change, in the same columns.
  Reset();
  ASSERT_EQ(Create(de("2024-01-01")), "PDR-1");
  ASSERT_EQ(Retire("PDR-1", "2030-12-31"), "2030-12-31T00:00:00Z");
  // Only one end appears in the retire row: the earlier one was open, hence NULL, and `concat_ws`
  // skips it. Ends read from the JSON have the ISO form with a T, unlike the `at` column beside
  // them.
  EXPECT_EQ(
      TestCluster::Query(conninfo,
                         "SET TIME ZONE 'UTC'; SELECT string_agg(concat_ws(' ', rate_id, action,"
                         " performed_by, at, at_offset, before->>'valid_to', after->>'valid_to',"
                         " after->>'full_day', after->>'country'), '; ' ORDER BY change_id)"
                         " FROM per_diem_rate_history_readable"),
      "PDR-1 create alice 2024-05-15 02:00:00+00 -04:00:00 28.00 DE; "
      "PDR-1 retire bob 2024-05-15 02:00:00+00 -04:00:00 2030-12-31T00:00:00+00:00 "
      "28.00 DE");
}

TEST_F(PgStoreTest, UpgradingKeepsEveryStoredByte) {
  // A register at the first version, with rates written by it.
  conninfo = TestCluster::Shared().NewDatabase();
  // Builds by hand what a store at version 1 would have left: the table of versions with its one
  // row, and the first migration's schema. The store opened later has to apply the other versions
  // to it.
  ASSERT_EQ(TestCluster::Exec(conninfo,
                              "CREATE TABLE tarvex_schema_migrations (version int4 PRIMARY KEY,"
                              " applied_at timestamptz NOT NULL DEFAULT clock_timestamp());"
                              "INSERT INTO tarvex_schema_migrations VALUES (1);" +
                                  std::string(Migrations()[0])),
            "");
  // Calls the create function of version 1 directly. `%s` stands for the city; the three NULLs
  // after the start are the end, so the ranges are open, and the regulation's bytes are not valid
  // UTF-8.
  const std::string create =
      "SELECT per_diem_rate_create('DE', %s, 'EUR', '1.00', '1.00', '1.00', '1.00', 63000000000,"
      " 5, 3600, NULL, NULL, NULL, '\\xfe00'::bytea, 'sql', 63000000000, 7, -3600)";
  // An absent city, one whose bytes are not UTF-8 and a plain one. All three rates have the same
  // open range, so they can be stored together only because their cities differ.
  for (const char* city : {"NULL", "'\\xc3b6ff'::bytea", "'Bonn'::bytea"}) {
    std::string sql = create;
    sql.replace(sql.find("%s"), 2, city);
    ASSERT_EQ(TestCluster::Exec(conninfo, sql), "");
  }
  const std::string rows =
      "SELECT string_agg(concat_ws(' ', seq, country, city, currency, full_day, valid_from_s,"
      " valid_from_ns, valid_from_off, valid_to_s, source_regulation, created_by, created_at_s,"
      " created_at_ns, created_at_off, attestation_ref), '; ' ORDER BY seq) FROM per_diem_rates";
  // Taken before the new store first connects, as that connection is what upgrades the schema.
  const std::string before = TestCluster::Query(conninfo, rows);
  ASSERT_NE(before, "");
  store = Open(conninfo);
  // The three rates above took numbers 1 to 3, so the upgrade has to carry the counter over as
  // well as the rows.
  EXPECT_EQ(Create(input("FR", std::nullopt, "2024-01-01")), "PDR-4");  // migrates first
  // The condition can simply be appended, since the ORDER BY of `rows` stands inside the
  // aggregate. It leaves out the rate just created.
  EXPECT_EQ(TestCluster::Query(conninfo, rows + " WHERE seq < 4"), before);
  EXPECT_EQ(TestCluster::Query(conninfo,
                               "SELECT string_agg(version::text, ',' ORDER BY version)"
                               " FROM tarvex_schema_migrations"),
            "1,2,3,4,5");
  // The open ranges stored before now meet every later start.
  EXPECT_THAT(
      run(store->Create(ctx, input("DE", std::nullopt, "9999-12-31T12:00:00Z"), "alice", now)),
      IsErr(ErrOverlap));
}

// A login role of its own for the database of `conninfo`, with `grants` (", " separated
// statements, ROLE for its name); the connection string that logs in as it.
std::string LoginRole(const std::string& conninfo, const std::string& grants) {
  // The database name is whatever follows the last '=', so `conninfo` has to end with it. Roles
  // belong to the whole cluster, not to one database, and a role named after its database does not
  // clash with another test's.
  const std::string db = conninfo.substr(conninfo.rfind('=') + 1);
  const std::string role = "dml_" + db;
  std::string sql = "CREATE ROLE " + role + " LOGIN; " + grants;
  // The marker is "ROLE" directly followed by a semicolon, so the "CREATE ROLE" at the front is
  // left alone and a grant has to end in "ROLE;". Four characters are replaced and the semicolon
  // stays.
  for (std::size_t at; (at = sql.find("ROLE;")) != std::string::npos;) sql.replace(at, 4, role);
  EXPECT_EQ(TestCluster::Exec(conninfo, sql), "");
  // With the user appended last, callers get the role's name back as what follows the last '='.
  return conninfo + " user=" + role;
}

// What the service needs once the schema is current, without DELETE and without DDL. The sequence
// has a grant of its own because a history row draws its `change_id` from it, and PostgreSQL
// checks that apart from the table's privileges.
constexpr std::string_view kServiceGrants =
    "GRANT SELECT, INSERT, UPDATE ON per_diem_rates, per_diem_rate_seq, per_diem_rate_history"
    " TO ROLE; GRANT SELECT ON tarvex_schema_migrations TO ROLE;"
    " GRANT USAGE ON SEQUENCE per_diem_rate_history_change_id_seq TO ROLE;";

TEST_F(PgStoreTest, ARoleThatMayOnlyReadAndWriteRunsOnACurrentSchema) {
  // No CREATE on the schema (PostgreSQL 15 grants PUBLIC only USAGE on public).
  store = Open(LoginRole(conninfo, std::string(kServiceGrants)));
  EXPECT_TRUE(run(store->Start()).ok());
  EXPECT_EQ(Create(de("2024-01-01")), "PDR-1");
  EXPECT_EQ(Retire("PDR-1", "2030-12-31"), "2030-12-31T00:00:00Z");
  EXPECT_TRUE(run(store->AttachAttestation(ctx, "PDR-1", "sha256:" + std::string(64, 'a'))).ok());
  EXPECT_THAT(ListIDs(), ElementsAre("PDR-1"));
  EXPECT_EQ(count(kMisconfiguredLine), 0);
}

TEST_F(PgStoreTest, AMissingPrivilegeIsAConfigurationFaultThatSaysWhatToGrant) {
  // Reading and updating are granted, but INSERT on both tables and the use of the sequence are
  // not. Those three are exactly the grants that the expected text lists.
  const std::string dml =
      LoginRole(conninfo,
                "GRANT SELECT, UPDATE ON per_diem_rates, per_diem_rate_seq TO ROLE;"
                " GRANT SELECT ON per_diem_rate_history, tarvex_schema_migrations TO ROLE;");
  const std::string role = dml.substr(dml.rfind('=') + 1);
  store = Open(dml);
  const std::string want =
      "per_diem_rate: the database role lacks privileges on the schema; as the owner of the "
      "tables run: GRANT INSERT ON TABLE per_diem_rate_history TO " +
      role + "; GRANT INSERT ON TABLE per_diem_rates TO " + role +
      "; GRANT USAGE ON SEQUENCE per_diem_rate_history_change_id_seq TO " + role + ";";
  Error err = run(store->Start());
  EXPECT_THAT(err, IsErr(ErrMisconfigured));
  EXPECT_THAT(err, IsErr(ErrUnavailable));
  EXPECT_EQ(err.text(), want);
  // Requests get the same full text as `Start`, so the remedy shows in each answer, while the log
  // keeps to one line for all four failures.
  for (int i = 0; i < 3; ++i) {
    auto got = run(store->Get(ctx, "PDR-1"));
    ASSERT_THAT(got, IsErr(ErrMisconfigured));
    EXPECT_EQ(got.error().text(), want);
  }
  EXPECT_EQ(count(kMisconfiguredLine), 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines[0],
              HasSubstr("\"level\":\"ERROR\",\"msg\":\"database role lacks a privilege\""));
  // Run through `conninfo`, the connection that created the role, and not through the limited role
  // itself.
  for (std::string_view g : {"GRANT USAGE ON SEQUENCE per_diem_rate_history_change_id_seq TO ",
                             "GRANT INSERT ON per_diem_rate_history, per_diem_rates TO "}) {
    ASSERT_EQ(TestCluster::Exec(conninfo, std::string(g) + role), "");
  }
  // Granted, a new connection finds the role fit once the pool tries again.
  std::string got;
  // The pool tries again in its own time, so creation is repeated for up to 6 seconds. The loop
  // ends at the first success, and PDR-1 shows that the refused attempts used up no number.
  for (auto until = std::chrono::steady_clock::now() + 6s;
       got != "PDR-1" && std::chrono::steady_clock::now() < until;) {
    // Sleeping on the runner keeps its io_context turning; a sleep of the thread would hold up
    // whatever the store has waiting there.
    run(platform::pg::SleepFor(50ms));
    got = Create(de("2024-01-01"));
  }
  EXPECT_EQ(got, "PDR-1");
  EXPECT_EQ(count(kMisconfiguredLine), 1);
}

TEST_F(PgStoreTest, ARoleThatMayNotMigrateSaysTheSchemaNeedsItsOwner) {
  conninfo = TestCluster::Shared().NewDatabase();
  ASSERT_EQ(TestCluster::Exec(conninfo,
                              "CREATE TABLE tarvex_schema_migrations (version int4 PRIMARY KEY,"
                              " applied_at timestamptz NOT NULL DEFAULT clock_timestamp());"
                              "INSERT INTO tarvex_schema_migrations VALUES (1);" +
                                  std::string(Migrations()[0])),
            "");
  store = Open(LoginRole(conninfo, std::string(kServiceGrants)));
  Error err = run(store->Start());
  EXPECT_THAT(err, IsErr(ErrMisconfigured));
  EXPECT_THAT(err.text(), ::testing::StartsWith("per_diem_rate: the schema is at version 1 and "
                                                "this tarvex needs version 5, which the "
                                                "database role may not make ("));
  EXPECT_THAT(err.text(), HasSubstr("run tarvex once as the owner of the schema"));
  // The failed upgrade left the recorded version as it was.
  EXPECT_EQ(TestCluster::Query(conninfo, "SELECT max(version)::text FROM tarvex_schema_migrations"),
            "1");
}

TEST_F(PgStoreTest, APrivilegeTakenAwayLaterIsAConfigurationFaultToo) {
  const std::string dml = LoginRole(conninfo, std::string(kServiceGrants));
  store = Open(dml);
  ASSERT_EQ(Create(de("2024-01-01")), "PDR-1");
  // The store's connection is already open and has proved itself with PDR-1. PostgreSQL checks
  // table privileges when a statement runs, so the REVOKE takes effect on that session too.
  ASSERT_EQ(TestCluster::Exec(
                conninfo, "REVOKE INSERT ON per_diem_rates FROM " + dml.substr(dml.rfind('=') + 1)),
            "");
  // The year 2020 does not meet PDR-1, so the privilege is the only reason left for a refusal.
  auto got = run(store->Create(ctx, de("2020-01-01", "2020-12-31"), "alice", now));
  EXPECT_THAT(got, IsErr(ErrMisconfigured));
  EXPECT_THAT(got.error().text(), HasSubstr("permission denied for table per_diem_rates"));
  EXPECT_EQ(count(kMisconfiguredLine), 1);
  EXPECT_EQ(Stored("PDR-1").RateID, "PDR-1");  // reads go on
}

TEST_F(PgStoreTest, TheDatabaseRefusesOverlapsFromAnyWriter) {
  ASSERT_EQ(Create(de("2024-01-01", "2024-06-30")), "PDR-1");
  ASSERT_EQ(Create(de("2024-08-01")), "PDR-2");
  const std::string cols =
      "INSERT INTO per_diem_rates (seq, country, city, currency, full_day, partial_day_min8h,"
      " arrival_day, departure_day, valid_from_s, valid_from_ns, valid_from_off, valid_to_s,"
      " valid_to_ns, valid_to_off, source_regulation, created_by, created_at_s, created_at_ns,"
      " created_at_off) VALUES ";
  // The last instant of PDR-1. Ends belong to their range, so a rate starting here shares that
  // instant with it; being open, the inserted rate runs into PDR-2 as well. 23P01 is PostgreSQL's
  // code for a violated exclusion constraint.
  const std::string from = std::to_string(when("2024-06-30").seconds());
  EXPECT_THAT(
      TestCluster::Exec(conninfo, cols + "(99, 'DE', NULL, 'EUR', '1', '1', '1', '1', " + from +
                                      ", 0, 0, NULL, NULL, NULL, 'x', 'sql', 0, 0, 0)"),
      ::testing::StartsWith("23P01"));
  // Another country, so no range is in the way and only the number 1, already taken, can cause the
  // refusal.
  EXPECT_THAT(
      TestCluster::Exec(conninfo, cols + "(1, 'FR', NULL, 'EUR', '1', '1', '1', '1', " + from +
                                      ", 0, 0, NULL, NULL, NULL, 'x', 'sql', 0, 0, 0)"),
      ::testing::StartsWith("23505"));  // an id in use
  // The same range and country as the first attempt, now with a city: accepted, because rates of
  // different cities do not conflict.
  EXPECT_EQ(
      "", TestCluster::Exec(conninfo, cols +
                                          "(99, 'DE', 'Berlin', 'EUR', '1', '1', '1', "
                                          "'1', " +
                                          from + ", 0, 0, NULL, NULL, NULL, 'x', 'sql', 0, 0, 0)"));
  // The constraint holds for updates as well: opening the end of PDR-1 makes it meet PDR-2, which
  // starts on 2024-08-01. The three columns of the end are set together, as they make up one
  // value.
  EXPECT_THAT(TestCluster::Exec(conninfo,
                                "UPDATE per_diem_rates SET valid_to_s = NULL,"
                                " valid_to_ns = NULL, valid_to_off = NULL WHERE seq = 1"),
              ::testing::StartsWith("23P01"));
}

TEST_F(PgStoreTest, MigrationIsIdempotentAndRatesOutliveTheStore) {
  ASSERT_EQ(Create(de("2024-01-01", "2024-12-31")), "PDR-1");
  ASSERT_EQ(Create(de("2025-01-01")), "PDR-2");
  store.reset();
  TestCluster::Shared().Restart();
  store = Open(conninfo);
  EXPECT_EQ(Stored("PDR-2").ValidFrom, when("2025-01-01"));
  EXPECT_EQ(Create(input("FR", std::nullopt, "2024-01-01")), "PDR-3");  // the sequence goes on
  EXPECT_EQ(TestCluster::Query(conninfo,
                               "SELECT string_agg(version::text, ',' ORDER BY version)"
                               " FROM tarvex_schema_migrations"),
            "1,2,3,4,5");
}

TEST_F(PgStoreTest, MigratesAnEmptyDatabaseOnFirstUse) {
  store = Open(TestCluster::Shared().NewDatabase());
  // `Start` is not called here; the first connection brings up the schema before the creation runs
  // on it.
  EXPECT_EQ(Create(de("2024-01-01")), "PDR-1");
}

TEST_F(PgStoreTest, RecoversFromARestartOfTheDatabase) {
  ASSERT_EQ(Create(de("2024-01-01", "2024-12-31")), "PDR-1");
  TestCluster::Shared().Restart();
  // The store still holds a connection from before the restart. A read whose connection broke is
  // tried once more on another, so the caller sees no error; reading first also clears the way for
  // the write below, which has no such second try.
  EXPECT_EQ(Stored("PDR-1").RateID, "PDR-1");
  EXPECT_EQ(Create(de("2025-01-01")), "PDR-2");
  EXPECT_EQ(0, count(platform::pg::kUnavailableLine));
}

TEST_F(PgStoreTest, AnUnavailableDatabaseFailsFastAndIsLoggedOnceEachWay) {
  ASSERT_EQ(Create(de("2024-01-01", "2024-12-31")), "PDR-1");
  TestCluster::Shared().Stop();
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto got = run(store->Get(ctx, "PDR-1"));
    // Well under the statement timeout of 5 seconds: with the database down, a request is refused
    // without using up its budget.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().text(), ::testing::StartsWith("per_diem_rate: database unavailable: "));
    auto created = run(store->Create(ctx, de("2025-01-01"), "alice", now));
    ASSERT_FALSE(created.has_value());
    EXPECT_THAT(created.error().text(),
                ::testing::StartsWith("per_diem_rate: database unavailable"));
    // A retire fails as the backend's own failure, not as a refusal of the date it was given.
    auto retired = run(store->Retire(ctx, "PDR-1", when("2030-12-31"), "alice", now));
    ASSERT_FALSE(retired.has_value());
    EXPECT_THAT(retired.error().text(),
                ::testing::StartsWith("per_diem_rate: database unavailable"));
    for (const platform::Error& err : {got.error(), created.error(), retired.error()})
      EXPECT_TRUE(Is(err, ErrUnavailable)) << err.text();
  }
  // Nine failed requests, one line: it marks the change of state, not the single failure.
  EXPECT_EQ(1, count(platform::pg::kUnavailableLine));
  EXPECT_EQ(0, count(platform::pg::kAvailableLine));
  TestCluster::Shared().Start();
  std::string id;
  // The pool tries the database again in its own time, so creation is repeated for up to 10
  // seconds until it succeeds.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       id != "PDR-2" && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(50ms)) {
    id = Create(de("2025-01-01"));
  }
  EXPECT_EQ(id, "PDR-2");  // the refused attempts used no number
  EXPECT_EQ(1, count(platform::pg::kUnavailableLine));
  EXPECT_EQ(1, count(platform::pg::kAvailableLine));
  EXPECT_THAT(lines.back(), HasSubstr("\"level\":\"INFO\""));
}

// Holds the rate counter's row in a transaction of its own, so that creations wait.
class CounterHolder {
 public:
  // The row lock lasts until the transaction ends. A creation takes its number from this row, so
  // it waits in the database, with its connection in use, until the destructor rolls back.
  explicit CounterHolder(const std::string& conninfo) : session(conninfo) {
    EXPECT_EQ("", session.Exec("BEGIN; SELECT last FROM per_diem_rate_seq FOR UPDATE"));
  }
  ~CounterHolder() { session.Exec("ROLLBACK"); }

 private:
  platform::pg::TestSession session;
};

TEST_F(PgStoreTest, AStatementTimeoutBoundsAWaitingWrite) {
  // Only the statement timeout is short, so the waiting creation is ended by the server and not by
  // a failure to connect.
  store = Open(conninfo, 300ms);
  ASSERT_EQ(Create(de("2024-01-01", "2024-12-31")), "PDR-1");
  {
    CounterHolder hold(conninfo);
    const auto start = std::chrono::steady_clock::now();
    auto got = run(store->Create(ctx, de("2025-01-01"), "alice", now));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_FALSE(got.has_value());
    // The server itself cancelled the statement, so it is certain that nothing was stored, and the
    // answer is the server's text rather than an unknown outcome.
    EXPECT_EQ(got.error().text(), "per_diem_rate: canceling statement due to statement timeout");
    EXPECT_TRUE(Is(got.error(), ErrUnavailable));
  }
  // The lock went with the block above. The cancelled creation was rolled back along with its
  // number, so this one gets 2 and not 3.
  EXPECT_EQ(Create(de("2025-01-01")), "PDR-2");
}

// A request whose deadline has passed gets no statement sent, whatever its operation, even
// with a connection idle: the store's answer for a request that found no connection in time.
TEST_F(PgStoreTest, AContextWhoseDeadlineHasPassedSendsNothing) {
  ASSERT_EQ(Create(de("2024-01-01", "2024-12-31")), "PDR-1");
  const platform::Context late = ctx.WithDeadline(std::chrono::steady_clock::now() - 1ms);
  const std::string tooLate =
      "per_diem_rate: database unavailable: no connection came free before the deadline";
  auto created = run(store->Create(late, de("2025-01-01"), "alice", now));
  auto got = run(store->Get(late, "PDR-1"));
  auto retired = run(store->Retire(late, "PDR-1", when("2030-12-31"), "bob", now));
  auto listed = run(store->List(late, {}));
  auto pieces = run(store->ListInPieces(late, {}));
  auto inForce = run(store->InForce(late, "DE", std::nullopt, when("2024-06-01")));
  for (const Error& err : {created.error(), got.error(), retired.error(), listed.error(),
                           pieces.error(), inForce.error()}) {
    EXPECT_EQ(err.text(), tooLate);
    EXPECT_TRUE(Is(err, ErrTemporarilyUnavailable));
  }
  // Nothing went out: no number was taken, the rate is as it was.
  EXPECT_EQ(Create(de("2025-01-01")), "PDR-2");
  EXPECT_FALSE(Stored("PDR-1").ValidTo->IsZero());
  EXPECT_EQ(Stored("PDR-1").ValidTo->DateOnly(), "2024-12-31");
}

// With the only connection busy, a request waits for it until its own deadline, not the
// store's longer budget, and then gets the answer of having found none in time; the busy
// write meanwhile goes on and is stored.
TEST_F(PgStoreTest, AContextDeadlineBoundsTheWaitForAConnection) {
  Options o;
  o.conninfo = conninfo;
  o.log = &log;
  o.maxConns = 1;
  store = std::make_unique<Store>(std::move(o));
  ASSERT_EQ(Create(de("2024-01-01", "2024-12-31")), "PDR-1");
  auto hold = std::make_unique<CounterHolder>(conninfo);
  const NewRateInput in = de("2025-01-01");  // a lazy task refers to its arguments
  // The task is lazy: nothing is sent until `Start`, so this one can be left hanging while other
  // requests run on the same runner.
  auto busy = store->Create(ctx, in, "alice", now);
  bool busyDone = false;
  // A true result from `Start` is taken as already finished, so the flag is set here instead of by
  // the callback.
  if (busy.Start(runner.Io(), [](void* f) { *static_cast<bool*>(f) = true; }, &busyDone))
    busyDone = true;
  runner.RunFor(100ms);  // the creation holds the connection, waiting for the counter
  ASSERT_FALSE(busyDone);

  const auto start = std::chrono::steady_clock::now();
  const platform::Context soon = ctx.WithDeadline(start + 50ms);
  // Driving this request also drives the creation in progress, as both run on the same runner.
  auto got = run(store->Get(soon, "PDR-1"));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(),
            "per_diem_rate: database unavailable: no connection came free before the deadline");
  EXPECT_TRUE(Is(got.error(), ErrTemporarilyUnavailable));
  EXPECT_GE(waited, 50ms);  // it did wait
  EXPECT_LT(waited, 2s);    // and not for the store's own budget of seconds

  // Frees the counter, so the creation can take its number and finish; PDR-2 then shows that the
  // read giving up did it no harm.
  hold.reset();
  runner.RunUntil([&] { return busyDone; });
  auto created = busy.Result();
  ASSERT_TRUE(created.has_value()) << created.error().text();
  EXPECT_EQ((*created)->RateID, "PDR-2");
}

// A write that waited long for a connection has little of its budget left when it is sent. If
// it gave up then, its outcome would be unknown while the server went on and stored it; it
// waits for the server's answer instead (the statement timeout bounds that) and is stored.
TEST_F(PgStoreTest, AWriteSentLateStillWaitsForItsAnswer) {
  Options o;
  o.conninfo = conninfo;
  o.log = &log;
  o.maxConns = 1;
  o.statementTimeout = 1s;  // a budget of 3 s: the statement timeout and a margin
  store = std::make_unique<Store>(std::move(o));
  ASSERT_EQ(Create(de("2024-01-01", "2024-12-31")), "PDR-1");
  // A listing holds the only connection until it is dropped.
  auto listing = std::make_unique<RateListing>(std::move(*run(store->ListInPieces(ctx, {}))));
  // Locked before the creation is started, so that once it gets the connection it has to wait a
  // second time, now inside the database.
  auto hold = std::make_unique<CounterHolder>(conninfo);
  const NewRateInput in = de("2025-01-01");
  auto late = store->Create(ctx, in, "alice", now);
  bool done = false;
  if (late.Start(runner.Io(), [](void* f) { *static_cast<bool*>(f) = true; }, &done)) done = true;
  // The creation waits about 2.8 s of its 3 s budget for the connection. It is sent then and still
  // waiting at about 3.4 s, past that budget, but only some 0.6 s into its 1 s statement timeout.
  // The lock has to go within that remaining time, or the server would cancel the statement.
  runner.RunFor(2800ms);
  ASSERT_FALSE(done);
  listing.reset();       // the connection goes to the creation, with about 0.2 s left
  runner.RunFor(600ms);  // sent, and waiting for the counter past its budget
  ASSERT_FALSE(done);
  hold.reset();
  runner.RunUntil([&] { return done; });
  auto created = late.Result();
  ASSERT_TRUE(created.has_value()) << created.error().text();
  EXPECT_EQ((*created)->RateID, "PDR-2");
  EXPECT_EQ(0, count("outcome unknown"));
}

TEST_F(PgStoreTest, AListingReadsInChunksEachWithinTheStatementTimeout) {
  constexpr int kRates = 50'000;
  ASSERT_EQ("", InsertOpenRates(conninfo, kRates));
  // The whole list as one statement takes longer than the timeout; a chunk of it does not.
  const std::string whole = "SET statement_timeout = '40ms'; SELECT " RATE_COLUMNS_FOR_TESTS
                            " FROM per_diem_rates ORDER BY ('PDR-' || seq) COLLATE \"C\"";
  // A precondition of the test: 57014 is the code of a cancelled query. If the whole list fitted
  // into 40 ms, reading it in chunks would prove nothing.
  ASSERT_THAT(TestCluster::Exec(conninfo, whole), ::testing::StartsWith("57014"));
  Options o;
  o.conninfo = conninfo;
  o.log = &log;
  o.statementTimeout = 40ms;
  // 50,000 rates make 100 chunks, and the timeout applies to each of them rather than to their
  // sum.
  o.listChunk = 500;
  store = std::make_unique<Store>(std::move(o));
  auto list = run(store->List(ctx, {}));
  ASSERT_TRUE(list.has_value()) << list.error().text();
  ASSERT_EQ(list->size(), static_cast<std::size_t>(kRates));
  for (std::size_t i = 1; i < list->size(); ++i) {
    // Strictly smaller, so a rate repeated where two chunks meet would fail here as well as one
    // out of order.
    ASSERT_LT((*list)[i - 1]->RateID, (*list)[i]->RateID) << i;  // in id order as text
  }
  // Ids sort as text, so PDR-10 comes straight after PDR-1 and ahead of PDR-2.
  EXPECT_EQ((*list)[1]->RateID, "PDR-10");
  EXPECT_EQ((*list)[1]->Country, "C10");
  // The listing's snapshot has ended: the connection writes again.
  EXPECT_EQ(Create(de("2024-01-01")), "PDR-" + std::to_string(kRates + 1));
  EXPECT_THAT(ListIDs({.Country = "C77", .ActiveOnly = true}), ElementsAre("PDR-77"));
}

TEST_F(PgStoreTest, AListingCutOffLeavesNoConnectionInItsSnapshot) {
  Options o;
  o.conninfo = conninfo;
  o.log = &log;
  o.statementTimeout = 200ms;
  o.maxConns = 1;  // the listing's connection is the one the next write gets
  o.listChunk = 1;
  store = std::make_unique<Store>(std::move(o));
  ASSERT_EQ(Create(de("2024-01-01", "2024-06-30")), "PDR-1");
  ASSERT_EQ(Create(de("2024-07-01")), "PDR-2");
  {
    // A lock that the listing's first chunk waits for until the statement timeout.
    platform::pg::TestSession hold(conninfo);
    // ACCESS EXCLUSIVE is the one lock mode that blocks even a plain SELECT.
    ASSERT_EQ(hold.Exec("BEGIN; LOCK TABLE per_diem_rates IN ACCESS EXCLUSIVE MODE"), "");
    auto list = run(store->List(ctx, {}));
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().text(), "per_diem_rate: canceling statement due to statement timeout");
  }
  // Not in a read-only transaction, not in an aborted one.
  EXPECT_EQ(Create(input("FR", std::nullopt, "2024-01-01")), "PDR-3");
  // With chunks of one row, this listing needs several fetches on the very connection that was cut
  // off before.
  EXPECT_THAT(ListIDs(), ElementsAre("PDR-1", "PDR-2", "PDR-3"));
}

TEST_F(PgStoreTest, AWriteCutOffInFlightSaysItsOutcomeIsUnknown) {
  ASSERT_EQ(Create(de("2024-01-01", "2024-12-31")), "PDR-1");
  CounterHolder hold(conninfo);
  const NewRateInput in = de("2025-01-01");  // a lazy task refers to its arguments
  auto task = store->Create(ctx, in, "alice", now);
  bool finished = false;
  // The counter is locked, so the creation cannot be done yet; a true result would mean that it
  // never waited.
  ASSERT_FALSE(task.Start(runner.Io(), [](void* f) { *static_cast<bool*>(f) = true; }, &finished));
  // Wait until the creation waits for the counter, then end its session.
  std::string killed;
  for (auto until = std::chrono::steady_clock::now() + 5s;
       killed != "t" && std::chrono::steady_clock::now() < until;) {
    // The runner has to turn between the queries, or the creation would not get as far as waiting
    // for the lock.
    runner.RunFor(20ms);
    // Only a session waiting for a lock is ended, so the holder, which waits for none, keeps its
    // own. While no session matches, `bool_or` over no rows is NULL, which is not "t", and the
    // loop goes on.
    killed = TestCluster::Query(conninfo,
                                "SELECT bool_or(pg_terminate_backend(pid)) FROM pg_stat_activity"
                                " WHERE application_name = 'tarvex' AND wait_event_type = 'Lock'");
  }
  ASSERT_EQ(killed, "t");
  runner.RunUntil([&] { return finished; });
  auto got = task.Result();
  // The statement had been sent and its connection ended before an answer came, so the store
  // cannot tell whether it committed. It says so instead of trying again, since a second attempt
  // could store the rate twice or meet the first.
  EXPECT_THAT(got, IsErr(ErrOutcomeUnknown));
  EXPECT_THAT(got, IsErr(ErrUnavailable));
  EXPECT_THAT(got.error().text(), HasSubstr("may or may not have been stored"));
}

}  // namespace
}  // namespace tarvex::store::pg
