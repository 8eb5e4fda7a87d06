#include "store/memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "model/rate_testing.h"
#include "platform/base/context.h"
#include "platform/base/datetime.h"
#include "store/store_testing.h"
#include "testing/task_testing.h"

namespace tarvex::store {
namespace {

using model::NewRateInput;
using model::Rate;
using platform::DateTime;
using samples::de;
using samples::input;
using samples::IsErr;
using samples::when;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const ListFilter activeOnly{.Country = "", .ActiveOnly = true};

class MemoryTest : public ::testing::Test {
 protected:
  // Today (UTC) is 2024-05-15 for listings and retirements alike, though both clocks show a
  // local day that differs from the UTC one.
  DateTime wallNow = when("2024-05-16T01:30:00+05:00");
  const DateTime now = when("2024-05-14T22:00:00-04:00");
  std::shared_ptr<Memory> mem = std::make_shared<Memory>([this] { return wallNow; });
  const platform::Context ctx;

  // The new rate's id, or the error text.
  std::string Create(const NewRateInput& in) {
    auto r = mem->CreateSync(ctx, in, "alice", now);
    return r ? r->Rate().RateID : r.error().text();
  }

  // The new last valid day of the rate, as RFC 3339, or the error text.
  std::string Retire(std::string_view id, std::string_view to) {
    auto r = mem->RetireSync(ctx, id, when(to), "bob", now);
    if (!r) return r.error().text();
    const Rate rate = r->Rate();
    return rate.ValidTo ? rate.ValidTo->RFC3339() : "no ValidTo";
  }

  std::vector<std::string> ListIDs(ListFilter f = {}) {
    auto list = mem->ListSync(ctx, f);
    EXPECT_TRUE(list.has_value());
    std::vector<std::string> ids;
    for (const RateRecord& r : list.value_or(std::vector<RateRecord>{}))
      ids.push_back(r.Rate().RateID);
    return ids;
  }

  Rate Stored(std::string_view id) {
    auto r = mem->GetSync(ctx, id);
    EXPECT_TRUE(r.has_value()) << id;
    return r ? r->Rate() : Rate();
  }
};

TEST_F(MemoryTest, EmptyStore) {
  auto list = mem->ListSync(ctx, {});
  ASSERT_TRUE(list.has_value());
  EXPECT_THAT(*list, IsEmpty());
  EXPECT_THAT(mem->GetSync(ctx, "PDR-1"), IsErr(ErrNotFound));
  EXPECT_THAT(NewMemory()->ListSync(ctx, {.Country = "DE", .ActiveOnly = true}),
              ::testing::Optional(IsEmpty()));
}

TEST_F(MemoryTest, CreateCopiesTheInputUnchanged) {
  NewRateInput in = input(" de ", " Berlin", "2024-01-01T09:00:00+02:00", "2024-12-31");
  in.FullDay = "007.50";
  in.SourceRegulation = "BRKG \xff";
  const DateTime createdAt = when("2024-03-01T10:00:00.5-03:30");

  auto got = mem->CreateSync(ctx, in, "carol", createdAt);
  ASSERT_TRUE(got.has_value()) << got.error().text();

  Rate want;
  want.RateID = "PDR-1";
  want.Country = " de ";
  want.City = " Berlin";
  want.Currency = "EUR";
  want.FullDay = "007.50";
  want.PartialDayMin8h = "14.00";
  want.ArrivalDay = "14.00";
  want.DepartureDay = "14.00";
  want.ValidFrom = when("2024-01-01T09:00:00+02:00");
  want.ValidTo = when("2024-12-31");
  want.SourceRegulation = "BRKG \xff";
  want.CreatedBy = "carol";
  want.CreatedAt = createdAt;
  EXPECT_EQ(got->Rate(), want);
  EXPECT_EQ(got->Rate().ValidFrom.offset(), 2 * 3600);
  EXPECT_EQ(got->Rate().CreatedAt.offset(), -(3 * 3600 + 1800));
  EXPECT_EQ(Stored("PDR-1"), want);
}

TEST_F(MemoryTest, RangesThatTouchOverlap) {
  EXPECT_EQ("PDR-1", Create(de("2024-01-01", "2024-06-30")));
  EXPECT_THAT(mem->CreateSync(ctx, de("2024-06-30"), "alice", now), IsErr(ErrOverlap));
  EXPECT_EQ("PDR-2", Create(de("2024-07-01")));  // a refused create used no number
  EXPECT_THAT(ListIDs(), ElementsAre("PDR-1", "PDR-2"));
}

TEST_F(MemoryTest, OverlapByKeyAndRange) {
  const auto cases = samples::OverlapCases();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mem = NewMemory();
    for (const auto& s : c.stored) ASSERT_TRUE(mem->CreateSync(ctx, s, "alice", now).has_value());
    const std::string next = "PDR-" + std::to_string(c.stored.size() + 1);
    if (c.overlaps) {
      EXPECT_THAT(mem->CreateSync(ctx, c.in, "alice", now), IsErr(ErrOverlap));
      EXPECT_EQ(ListIDs().size(), c.stored.size());
    } else {
      EXPECT_EQ(Create(c.in), next);
    }
  }
}

TEST_F(MemoryTest, OverlapErrorText) {
  Create(de("2024-01-01"));
  EXPECT_EQ(Create(de("2024-01-01")),
            "per_diem_rate: overlaps an existing active range for (country, city)");
}

TEST_F(MemoryTest, IdsSortAsText) {
  for (int y = 2001; y <= 2011; ++y) {
    const std::string year = std::to_string(y);
    ASSERT_EQ(Create(de(year + "-01-01", year + "-12-31")), "PDR-" + std::to_string(y - 2000));
  }
  EXPECT_THAT(ListIDs(), ElementsAre("PDR-1", "PDR-10", "PDR-11", "PDR-2", "PDR-3", "PDR-4",
                                     "PDR-5", "PDR-6", "PDR-7", "PDR-8", "PDR-9"));
}

TEST_F(MemoryTest, GetIsExact) {
  ASSERT_EQ(Create(de("2024-01-01")), "PDR-1");
  EXPECT_EQ(Stored("PDR-1").RateID, "PDR-1");
  for (std::string_view id : {"pdr-1", "PDR-1 ", " PDR-1", "", "PDR-01", "PDR-1\n", "PDR-"}) {
    SCOPED_TRACE(id);
    EXPECT_THAT(mem->GetSync(ctx, id), IsErr(ErrNotFound));
  }
  EXPECT_EQ(mem->GetSync(ctx, "PDR-2").error().text(), "per_diem_rate: not found");
}

// The listing walks the numbers in the byte order of their ids instead of sorting; it must
// agree with a sort of the texts at every store size, across the table's segment boundaries
// (1,024, 3,072, ...) and the powers of ten.
TEST_F(MemoryTest, ListOrderIsTheByteOrderOfIdsAtEverySize) {
  std::vector<std::string> ids;
  const std::vector<std::size_t> checkpoints = {
      1, 2, 9, 10, 11, 19, 99, 100, 101, 999, 1000, 1001, 1023, 1024, 1025, 3071, 3072, 3073, 5000};
  std::size_t next = 0;
  for (std::size_t n = 1; n <= checkpoints.back(); ++n) {
    ASSERT_EQ(Create(input("DE", "City " + std::to_string(n), "2024-01-01")),
              "PDR-" + std::to_string(n));
    ids.push_back("PDR-" + std::to_string(n));
    if (n != checkpoints[next]) continue;
    ++next;
    SCOPED_TRACE(n);
    std::vector<std::string> want = ids;
    std::sort(want.begin(), want.end());
    ASSERT_EQ(ListIDs(), want);
  }
  // Every rate is still found by its id and keeps its own key.
  for (std::size_t n : {std::size_t{1}, std::size_t{1024}, std::size_t{1025}, std::size_t{5000}}) {
    EXPECT_EQ(Stored("PDR-" + std::to_string(n)).City, "City " + std::to_string(n));
  }
}

// Ids that only look like numbers of stored rates.
TEST_F(MemoryTest, GetReadsOnlyIssuedIds) {
  for (int i = 0; i < 12; ++i)
    ASSERT_EQ(Create(input("DE", std::to_string(i), "2024-01-01")), "PDR-" + std::to_string(i + 1));
  for (std::string_view id :
       {"PDR-0", "PDR-13", "PDR--1", "PDR-+1", "PDR-1x", "PDR-1.0", "PDR-99999999999999999999999",
        "PDR-18446744073709551617", "XDR-1", "PDR1"}) {
    SCOPED_TRACE(id);
    EXPECT_THAT(mem->GetSync(ctx, id), IsErr(ErrNotFound));
    EXPECT_THAT(mem->RetireSync(ctx, id, when("2025-01-01"), "bob", now), IsErr(ErrNotFound));
    EXPECT_THAT(mem->AttachAttestationSync(ctx, id, "x"), IsErr(ErrNotFound));
  }
  EXPECT_EQ(Stored("PDR-12").City, "11");
}

// The overlap index grows while rates are created; no key may be lost on the way. Each of many
// keys holds one rate, and a second rate overlapping it must be refused, one that does not must
// be stored, and a retire that would lengthen the first into the second refused.
TEST_F(MemoryTest, OverlapIndexKeepsEveryKeyWhileItGrows) {
  constexpr int keys = 20000;
  for (int k = 0; k < keys; ++k) {
    ASSERT_EQ(
        Create(input(k % 2 ? "DE" : "FR", "City " + std::to_string(k), "2024-01-01", "2024-06-30")),
        "PDR-" + std::to_string(k + 1));
  }
  for (int k = 0; k < keys; ++k) {
    const std::string city = "City " + std::to_string(k);
    const std::string country = k % 2 ? "DE" : "FR";
    ASSERT_THAT(mem->CreateSync(ctx, input(country, city, "2024-06-30"), "alice", now),
                IsErr(ErrOverlap))
        << city;
    // Another key: same city in the other country, or the city's name one byte longer.
    ASSERT_EQ(Create(input(country, city + "x", "2024-03-01")),
              "PDR-" + std::to_string(keys + 2 * k + 1));
    ASSERT_EQ(Create(input(country, city, "2024-07-02")),
              "PDR-" + std::to_string(keys + 2 * k + 2));
  }
  EXPECT_THAT(mem->RetireSync(ctx, "PDR-1", when("2024-07-02"), "bob", now), IsErr(ErrOverlap));
  EXPECT_EQ(Retire("PDR-1", "2024-07-01"), "2024-07-01T00:00:00Z");
  EXPECT_EQ(ListIDs().size(), static_cast<std::size_t>(3 * keys));
}

TEST_F(MemoryTest, CountryFilter) {
  Create(de("2024-01-01"));                                   // PDR-1
  Create(input("FR", std::nullopt, "2024-01-01"));            // PDR-2
  Create(input("DE", "Berlin", "2020-01-01", "2020-12-31"));  // PDR-3, retired
  EXPECT_THAT(ListIDs({.Country = "DE"}), ElementsAre("PDR-1", "PDR-3"));
  EXPECT_THAT(ListIDs({.Country = "de"}), IsEmpty());
  EXPECT_THAT(ListIDs({.Country = "D"}), IsEmpty());
  EXPECT_THAT(ListIDs({.Country = "DE "}), IsEmpty());
  EXPECT_THAT(ListIDs({}), ElementsAre("PDR-1", "PDR-2", "PDR-3"));
  EXPECT_THAT(ListIDs(activeOnly), ElementsAre("PDR-1", "PDR-2"));
  EXPECT_THAT(ListIDs({.Country = "DE", .ActiveOnly = true}), ElementsAre("PDR-1"));
}

TEST_F(MemoryTest, ActiveOnlyAgainstToday) {
  // Today (UTC) is 2024-05-15.
  struct Case {
    std::string validTo;  // "" for open-ended
    bool listed;
  } cases[] = {
      {"", true},
      {"2024-05-15", true},
      {"2024-05-15T00:00:00.000000001Z", true},
      {"2030-01-01", true},
      {"2024-05-14", false},
      {"2024-05-14T23:59:59Z", false},
      {"2024-05-14T23:59:59.999999999Z", false},
      // 2024-05-15T01:00+02:00 is 23:00 UTC the day before.
      {"2024-05-15T01:00:00+02:00", false},
      // 2024-05-14T22:00-02:00 is 00:00 UTC today.
      {"2024-05-14T22:00:00-02:00", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.validTo);
    mem = std::make_shared<Memory>([this] { return wallNow; });
    // A first day in the future plays no part.
    NewRateInput in = de("2000-01-01", c.validTo);
    ASSERT_EQ(Create(in), "PDR-1");
    ASSERT_EQ(Create(input("DE", "Future", "2099-01-01")), "PDR-2");
    std::vector<std::string> want = {"PDR-2"};
    if (c.listed) want.insert(want.begin(), "PDR-1");
    EXPECT_EQ(ListIDs(activeOnly), want);
    EXPECT_THAT(ListIDs({}), ElementsAre("PDR-1", "PDR-2"));
  }
}

TEST_F(MemoryTest, ListReadsTheClockAtEachCall) {
  Create(de("2024-01-01", "2024-05-15"));
  EXPECT_THAT(ListIDs(activeOnly), ElementsAre("PDR-1"));
  wallNow = when("2024-05-16T00:00:00Z");
  EXPECT_THAT(ListIDs(activeOnly), IsEmpty());
}

// A record once handed out never changes: a retire or an attestation puts a new record in the
// store, and each holder keeps the rate as it was when it got it.
TEST_F(MemoryTest, HandedOutRecordsNeverChange) {
  NewRateInput in = input("DE", "Berlin", "2024-01-01");
  auto created = mem->CreateSync(ctx, in, "alice", now);
  ASSERT_TRUE(created.has_value());
  const Rate original = created->Rate();
  in.City = "Hamburg";  // the input was copied
  auto got = mem->GetSync(ctx, "PDR-1");
  auto listed = mem->ListSync(ctx, {});
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);

  auto retired = mem->RetireSync(ctx, "PDR-1", when("2025-01-01"), "bob", now);
  ASSERT_TRUE(retired.has_value());
  const std::string ref = "sha256:" + std::string(64, 'b');
  ASSERT_FALSE(mem->AttachAttestationSync(ctx, "PDR-1", ref));

  EXPECT_EQ(created->Rate(), original);
  EXPECT_EQ(got->Rate(), original);
  EXPECT_EQ((*listed)[0].Rate(), original);
  Rate want = original;
  want.ValidTo = when("2025-01-01");
  EXPECT_EQ(retired->Rate(), want);
  want.RateChangeAttestationRef = ref;
  EXPECT_EQ(Stored("PDR-1"), want);
  EXPECT_THAT(ListIDs(), ElementsAre("PDR-1"));
}

TEST_F(MemoryTest, RetireUnknownIdComesFirst) {
  Create(de("2020-01-01", "2020-12-31"));  // PDR-1, retired
  for (std::string_view id : {"PDR-2", "pdr-1", ""}) {
    SCOPED_TRACE(id);
    // A zero date would fail every later test; the lookup answers first.
    EXPECT_THAT(mem->RetireSync(ctx, id, DateTime(), "bob", now), IsErr(ErrNotFound));
  }
}

TEST_F(MemoryTest, RetireAgainstTodayOfNow) {
  // Today (UTC) of `now` is 2024-05-15, whatever the offset `now` carries.
  struct Case {
    std::string validTo;
    std::string want;
  } cases[] = {
      {"", "2024-09-30T00:00:00Z"},
      {"2024-05-15", "2024-09-30T00:00:00Z"},
      {"2030-01-01", "2024-09-30T00:00:00Z"},
      {"2024-05-14", "per_diem_rate: already retired"},
      {"2024-05-14T23:59:59.999999999Z", "per_diem_rate: already retired"},
      {"2024-05-15T01:00:00+02:00", "per_diem_rate: already retired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.validTo);
    mem = NewMemory();
    ASSERT_EQ(Create(de("2024-01-01", c.validTo)), "PDR-1");
    const Rate before = Stored("PDR-1");
    EXPECT_EQ(Retire("PDR-1", "2024-09-30"), c.want);
    if (c.want.starts_with("per_diem_rate")) {
      EXPECT_THAT(mem->RetireSync(ctx, "PDR-1", when("2024-09-30"), "bob", now),
                  IsErr(ErrAlreadyRetired));
      EXPECT_EQ(Stored("PDR-1"), before);
    }
  }
}

TEST_F(MemoryTest, RetireTakesTodayFromNowNotTheWallClock) {
  Create(de("2024-01-01", "2024-12-31"));
  wallNow = when("2026-01-01T00:00:00Z");  // the rate would look retired by this clock
  EXPECT_EQ(Retire("PDR-1", "2025-06-30"), "2025-06-30T00:00:00Z");
  // And by a `now` after its last day it is retired, whatever the wall clock says.
  wallNow = when("2024-01-01T00:00:00Z");
  EXPECT_THAT(
      mem->RetireSync(ctx, "PDR-1", when("2026-06-30"), "bob", when("2025-07-01T00:00:00Z")),
      IsErr(ErrAlreadyRetired));
}

TEST_F(MemoryTest, RetiredBeatsBeforeValidFrom) {
  Create(de("2020-01-01", "2020-12-31"));
  EXPECT_THAT(mem->RetireSync(ctx, "PDR-1", when("2019-01-01"), "bob", now),
              IsErr(ErrAlreadyRetired));
}

TEST_F(MemoryTest, RetireBeforeValidFrom) {
  Create(de("2024-01-01"));
  const Rate before = Stored("PDR-1");
  auto r = mem->RetireSync(ctx, "PDR-1", when("2023-12-31"), "bob", now);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "retire: valid_to 2023-12-31 is before valid_from 2024-01-01");
  for (const auto& sentinel : {ErrNotFound, ErrOverlap, ErrAlreadyRetired}) {
    EXPECT_FALSE(Is(r.error(), sentinel));
  }
  EXPECT_FALSE(r.error().cause());
  EXPECT_EQ(Stored("PDR-1"), before);

  EXPECT_EQ(Retire("PDR-1", "2024-01-01"), "2024-01-01T00:00:00Z");  // a single day is a range
}

TEST_F(MemoryTest, RetireMessageWritesEachDayInItsOwnOffset) {
  // ValidFrom is 22:00 UTC on 31 December; validTo 20:00 UTC that day, written at -05:00.
  Create(de("2024-01-01T00:00:00+02:00"));
  EXPECT_EQ(Retire("PDR-1", "2023-12-31T15:00:00-05:00"),
            "retire: valid_to 2023-12-31 is before valid_from 2024-01-01");
  Create(input("DE", "Bonn", "2024-01-01T00:00:00Z"));
  EXPECT_EQ(Retire("PDR-2", "2024-01-01T01:00:00+02:00"),
            "retire: valid_to 2024-01-01 is before valid_from 2024-01-01");
}

TEST_F(MemoryTest, RetireReplacesTheLastDay) {
  Create(de("2024-01-01"));
  const Rate original = Stored("PDR-1");
  EXPECT_EQ(Retire("PDR-1", "2025-03-31"), "2025-03-31T00:00:00Z");
  EXPECT_EQ(Retire("PDR-1", "2026-03-31T12:00:00+01:00"), "2026-03-31T12:00:00+01:00");
  Rate want = original;
  want.ValidTo = when("2026-03-31T12:00:00+01:00");
  EXPECT_EQ(Stored("PDR-1"), want);  // only ValidTo changed, its offset kept
  EXPECT_EQ(Retire("PDR-1", "2024-06-30"), "2024-06-30T00:00:00Z");  // earlier works too
}

TEST_F(MemoryTest, RetireToAPastDay) {
  Create(de("2024-01-01"));
  EXPECT_EQ(Retire("PDR-1", "2024-03-31"), "2024-03-31T00:00:00Z");
  EXPECT_THAT(ListIDs(activeOnly), IsEmpty());
  EXPECT_THAT(ListIDs(), ElementsAre("PDR-1"));
  EXPECT_THAT(mem->RetireSync(ctx, "PDR-1", when("2024-12-31"), "bob", now),
              IsErr(ErrAlreadyRetired));
}

TEST_F(MemoryTest, RetireMustNotMeetAnotherRateOfTheKey) {
  Create(de("2024-01-01", "2024-06-30"));       // PDR-1
  Create(de("2024-10-01"));                     // PDR-2
  Create(input("DE", "Berlin", "2024-07-01"));  // PDR-3, another key
  const Rate first = Stored("PDR-1");

  EXPECT_THAT(mem->RetireSync(ctx, "PDR-1", when("2024-10-01"), "bob", now), IsErr(ErrOverlap));
  EXPECT_THAT(mem->RetireSync(ctx, "PDR-1", when("2030-01-01"), "bob", now), IsErr(ErrOverlap));
  EXPECT_EQ(Stored("PDR-1"), first);

  EXPECT_EQ(Retire("PDR-1", "2024-09-30"), "2024-09-30T00:00:00Z");  // longer, still apart
  EXPECT_EQ(Retire("PDR-1", "2024-06-30"), "2024-06-30T00:00:00Z");  // shorter
  EXPECT_EQ(Retire("PDR-1", "2024-06-30"), "2024-06-30T00:00:00Z");  // itself never blocks
  EXPECT_EQ(Retire("PDR-2", "2024-12-31"), "2024-12-31T00:00:00Z");  // open-ended, shortened
  EXPECT_EQ(Retire("PDR-3", "2024-12-31"), "2024-12-31T00:00:00Z");

  // The shortened rate no longer blocks what lies after it, and a refused retire left room.
  EXPECT_EQ(Create(de("2025-01-01")), "PDR-4");
  EXPECT_EQ(Create(de("2024-07-01", "2024-09-30")), "PDR-5");
}

TEST_F(MemoryTest, RetireOntoTheFirstDayOfTheNextRate) {
  // The rate before plays no part; the next one blocks from its first day on.
  Create(de("2025-01-01", "2025-03-31"));  // PDR-1
  Create(de("2025-04-01", "2025-04-30"));  // PDR-2
  Create(de("2025-06-01", "2025-06-30"));  // PDR-3
  EXPECT_EQ(Retire("PDR-2", "2025-05-31"), "2025-05-31T00:00:00Z");
  EXPECT_EQ(Retire("PDR-2", "2025-06-01"),
            "per_diem_rate: overlaps an existing active range "
            "for (country, city)");
}

TEST_F(MemoryTest, RetiredBeatsTheOverlapTest) {
  Create(de("2020-01-01", "2020-12-31"));  // PDR-1, retired
  Create(de("2021-01-01"));                // PDR-2
  EXPECT_THAT(mem->RetireSync(ctx, "PDR-1", when("2021-06-30"), "bob", now),
              IsErr(ErrAlreadyRetired));
}

TEST_F(MemoryTest, AttachAttestation) {
  const std::string ref = "sha256:" + std::string(64, 'a');
  Create(de("2024-01-01"));
  const Rate before = Stored("PDR-1");

  EXPECT_THAT(mem->AttachAttestationSync(ctx, "PDR-2", ref), IsErr(ErrNotFound));
  EXPECT_THAT(mem->AttachAttestationSync(ctx, "PDR-2", "junk"), IsErr(ErrNotFound));
  for (const std::string& bad :
       {std::string("sha256:") + std::string(64, 'A'), "sha256:" + std::string(63, 'a'),
        std::string(""), std::string(64, 'a')}) {
    SCOPED_TRACE(bad);
    platform::Error err = mem->AttachAttestationSync(ctx, "PDR-1", bad);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.text(), ::testing::HasSubstr("\"sha256:\" followed by 64 lower-case hex"));
    EXPECT_FALSE(Is(err, ErrNotFound));
    EXPECT_EQ(Stored("PDR-1"), before);
  }

  EXPECT_FALSE(mem->AttachAttestationSync(ctx, "PDR-1", ref));
  Rate want = before;
  want.RateChangeAttestationRef = ref;
  EXPECT_EQ(Stored("PDR-1"), want);
}

// A listing that yields its io thread after every rate, while the store changes between its
// turns: it lists the store as it was when the listing began, whatever its filter; a listing
// begun afterwards sees every change.
TEST_F(MemoryTest, AListingInTurnsSeesTheStoreAsItBegan) {
  // PDR-1..12: DE 2024 open-ended, except PDR-4, FR; id order 1, 10, 11, 12, 2, 3, ...
  for (int i = 1; i <= 12; ++i) {
    ASSERT_EQ(Create(input(i == 4 ? "FR" : "DE", "City " + std::to_string(i), "2024-01-01")),
              "PDR-" + std::to_string(i));
  }
  const std::string sha = "sha256:" + std::string(64, 'b');
  struct Case {
    std::string name;
    ListFilter filter;
  };
  const std::vector<Case> cases = {
      {"all", {}}, {"active only", activeOnly}, {"one country", {.Country = "DE"}}};
  mem->SetListTurn(std::chrono::nanoseconds(0));
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    auto before = mem->ListSync(ctx, c.filter);
    ASSERT_TRUE(before.has_value());

    platform::TurnDriver driver;
    auto task = mem->List(ctx, c.filter);
    ASSERT_FALSE(task.Start(nullptr, nullptr));  // it yielded after its first rate
    ASSERT_TRUE(driver.RunOne());                // and after PDR-10
    // A rate it has passed, one it has not reached yet (retired to a past day, so no longer
    // active, then attested), another one ahead, and a new one.
    const std::string passed = "PDR-1", ahead = "PDR-" + std::to_string(1 + round),
                      further = "PDR-" + std::to_string(4 + round);
    ASSERT_EQ(mem->AttachAttestationSync(ctx, passed, sha), platform::Error());
    ASSERT_EQ(Retire(ahead, "2024-02-01"), "2024-02-01T00:00:00Z");
    ASSERT_EQ(mem->AttachAttestationSync(ctx, ahead, sha), platform::Error());
    ASSERT_EQ(mem->AttachAttestationSync(ctx, further, sha), platform::Error());
    ASSERT_EQ(Create(input("DE", "Late " + std::to_string(round), "2024-01-01")),
              "PDR-" + std::to_string(12 + round));
    EXPECT_GT(driver.RunAll(), 5);

    auto listed = task.Result();
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(*listed, *before);

    auto after = mem->ListSync(ctx, c.filter);
    ASSERT_TRUE(after.has_value());
    EXPECT_NE(*after, *before);
    for (const RateRecord& r : *after) {
      const std::string id = r.Rate().RateID;
      EXPECT_EQ(r, mem->GetSync(ctx, id).value()) << id;
    }
  }
}

// The contract's operations are tasks over the synchronous forms: through a `RateStore`, each
// finishes at once (RunNow aborts otherwise) with the answer of its synchronous form.
TEST_F(MemoryTest, TheContractsTasksFinishAtOnceWithTheSameAnswers) {
  using platform::RunNow;
  RateStore& s = *mem;
  auto created = RunNow(s.Create(ctx, de("2024-01-01"), "alice", now));
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ("PDR-1", (*created)->RateID);
  EXPECT_THAT(RunNow(s.Create(ctx, de("2024-06-01"), "alice", now)), IsErr(ErrOverlap));

  auto got = RunNow(s.Get(ctx, "PDR-1"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, Stored("PDR-1"));
  EXPECT_THAT(RunNow(s.Get(ctx, "PDR-2")), IsErr(ErrNotFound));

  auto listed = RunNow(s.List(ctx, {}));
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(1u, listed->size());
  EXPECT_EQ(*(*listed)[0], Stored("PDR-1"));

  auto retired = RunNow(s.Retire(ctx, "PDR-1", when("2024-12-31"), "bob", now));
  ASSERT_TRUE(retired.has_value());
  EXPECT_EQ(**retired, Stored("PDR-1"));
  EXPECT_EQ("2024-12-31", (*retired)->ValidTo->DateOnly());
  EXPECT_THAT(RunNow(s.Retire(ctx, "PDR-3", when("2024-12-31"), "bob", now)), IsErr(ErrNotFound));

  EXPECT_THAT(RunNow(s.AttachAttestation(ctx, "PDR-3", "junk")), IsErr(ErrNotFound));
  const std::string ref = "sha256:" + std::string(64, 'c');
  EXPECT_FALSE(RunNow(s.AttachAttestation(ctx, "PDR-1", ref)));
  EXPECT_EQ(ref, Stored("PDR-1").RateChangeAttestationRef);
}

}  // namespace
}  // namespace tarvex::store
