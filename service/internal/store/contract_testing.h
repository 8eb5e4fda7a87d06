// The store contract as one suite of tests that every working backend must pass: creation,
// lookup, listing, retirement, attestation, overlaps, ids and errors. A backend's test binary
// instantiates it with a backend type `B` that offers:
//
//   void Open(std::function<platform::DateTime()> clock);  // a new, empty store; listings
//                                                          // read today (UTC) from `clock`
//   void Close();                                          // goes with the store
//   auto& Ops();   // the store's operations, as `RateStore` names them
//   template <class T> T Run(platform::Task<T> task);      // runs an operation to its end
//
// and the line
//
//   INSTANTIATE_TYPED_TEST_SUITE_P(Name, RateStoreContract, ::testing::Types<B>);
//
// The backend's own rules (its storage, its failures, its concurrency) stay in its own tests.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/rate.h"
#include "platform/base/context.h"
#include "platform/base/datetime.h"
#include "platform/base/errors.h"
#include "store/census.h"
#include "store/store.h"
#include "store/store_testing.h"

namespace tarvex::store::contract {

using model::NewRateInput;
using model::Rate;
using platform::DateTime;
using samples::de;
using samples::input;
using samples::IsErr;
using samples::when;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

inline const ListFilter kActiveOnly{.Country = "", .ActiveOnly = true};

template <class B>
class RateStoreContract : public ::testing::Test {
 protected:
  void SetUp() override {
    backend.Open([this] { return wallNow; });
  }
  void TearDown() override { backend.Close(); }

  // A new, empty store in place of the one before.
  void Reset() {
    backend.Close();
    backend.Open([this] { return wallNow; });
  }

  auto create(const NewRateInput& in, std::string_view by = "alice") {
    return backend.Run(backend.Ops().Create(ctx, in, by, now));
  }
  auto get(std::string_view id) { return backend.Run(backend.Ops().Get(ctx, id)); }
  auto retire(std::string_view id, const DateTime& to, const DateTime& at) {
    return backend.Run(backend.Ops().Retire(ctx, id, to, "bob", at));
  }
  auto retire(std::string_view id, std::string_view to) { return retire(id, when(to), now); }
  auto list(const ListFilter& f = {}) { return backend.Run(backend.Ops().List(ctx, f)); }
  platform::Error attach(std::string_view id, std::string_view ref) {
    return backend.Run(backend.Ops().AttachAttestation(ctx, id, ref));
  }

  // The new rate's id, or the error text.
  std::string Create(const NewRateInput& in) {
    auto r = create(in);
    return r ? std::string(r->RateID()) : r.error().text();
  }
  // The new last valid day of the rate, as RFC 3339, or the error text.
  std::string Retire(std::string_view id, std::string_view to) {
    auto r = retire(id, to);
    if (!r) return r.error().text();
    return r->ValidTo() ? r->ValidTo()->RFC3339() : "no ValidTo";
  }
  std::vector<std::string> ListIDs(const ListFilter& f = {}) {
    auto l = list(f);
    EXPECT_TRUE(l.has_value()) << l.error().text();
    std::vector<std::string> ids;
    if (l) {
      for (const RateRecord& r : *l) ids.emplace_back(r.RateID());
    }
    return ids;
  }
  Rate Stored(std::string_view id) {
    auto r = get(id);
    EXPECT_TRUE(r.has_value()) << id << ": " << r.error().text();
    return r ? r->Rate() : Rate();
  }

  B backend;
  // Today (UTC) is 2024-05-15 for listings and retirements alike, though both clocks show a
  // local day that differs from the UTC one.
  DateTime wallNow = when("2024-05-16T01:30:00+05:00");
  const DateTime now = when("2024-05-14T22:00:00-04:00");
  const platform::Context ctx;
};

TYPED_TEST_SUITE_P(RateStoreContract);

TYPED_TEST_P(RateStoreContract, AnEmptyStore) {
  EXPECT_THAT(this->ListIDs(), IsEmpty());
  EXPECT_THAT(this->ListIDs({.Country = "DE", .ActiveOnly = true}), IsEmpty());
  EXPECT_THAT(this->get("PDR-1"), IsErr(ErrNotFound));
}

// Every field is stored as it came, bytes and offsets included; the first id is PDR-1 and the
// creator and instant are the caller's.
TYPED_TEST_P(RateStoreContract, CreateStoresTheInputUnchanged) {
  struct Case {
    std::string name;
    NewRateInput in;
    std::string createdBy;
    DateTime createdAt;
  } cases[] = {
      {"texts untrimmed, offsets kept",
       input(" de ", " Berlin", "2024-01-01T09:00:00+02:00", "2024-12-31"), "carol",
       when("2024-03-01T10:00:00.5-03:30")},
      {"bytes that are not text",
       input(std::string("D\0E", 3), std::string("K\xf6ln\0\xff", 6), "2024-01-01"),
       std::string("car\0ol", 6), when("2024-03-01T10:00:00.5-03:30")},
      {"an empty city is not an absent one", input("DE", "", "2024-01-01"), "carol",
       when("2024-03-01T10:00:00Z")},
      {"nanoseconds and offsets of every field",
       input("DE", "Berlin", "2024-01-01T09:00:00.000000001+02:00",
             "2024-12-31T23:59:59.999999999-09:30"),
       "carol", when("2024-03-01T10:00:00.123456789+14:00")},
      {"year 1", input("DE", "Aachen", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000000001Z"),
       "carol", when("0001-01-01T00:00:00+01:00")},
      {"year 9999", input("DE", "Bonn", "9999-12-31T23:59:59.999999999Z"), "carol",
       when("9999-12-31T23:59:59.999999999-23:59")},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.in.SourceRegulation = std::string("BRKG \0\xfe", 7);
    c.in.FullDay = "007.50";
    auto got =
        this->backend.Run(this->backend.Ops().Create(this->ctx, c.in, c.createdBy, c.createdAt));
    ASSERT_TRUE(got.has_value()) << got.error().text();
    Rate want;
    want.RateID = "PDR-" + std::to_string(++n);
    want.Country = c.in.Country;
    want.City = c.in.City;
    want.Currency = "EUR";
    want.FullDay = "007.50";
    want.PartialDayMin8h = "14.00";
    want.ArrivalDay = "14.00";
    want.DepartureDay = "14.00";
    want.ValidFrom = c.in.ValidFrom;
    want.ValidTo = c.in.ValidTo;
    want.SourceRegulation = c.in.SourceRegulation;
    want.CreatedBy = c.createdBy;
    want.CreatedAt = c.createdAt;
    EXPECT_EQ(got->Rate(), want);  // DateTime equality: instant and offset alike
    EXPECT_EQ(this->Stored(want.RateID), want);
    EXPECT_EQ(got->CreatedAt().RFC3339(), c.createdAt.RFC3339());
  }
}

TYPED_TEST_P(RateStoreContract, RangesThatTouchOverlap) {
  EXPECT_EQ("PDR-1", this->Create(de("2024-01-01", "2024-06-30")));
  EXPECT_THAT(this->create(de("2024-06-30")), IsErr(ErrOverlap));
  EXPECT_EQ("PDR-2", this->Create(de("2024-07-01")));  // a refused create used no number
  EXPECT_THAT(this->ListIDs(), ElementsAre("PDR-1", "PDR-2"));
  EXPECT_EQ(this->Create(de("2024-01-01")),
            "per_diem_rate: overlaps an existing active range for (country, city)");
  // A single nanosecond in common is an overlap; the next nanosecond is not.
  EXPECT_EQ("PDR-3",
            this->Create(input("FR", std::nullopt, "2024-01-01", "2024-06-30T12:00:00.5Z")));
  EXPECT_THAT(this->create(input("FR", std::nullopt, "2024-06-30T12:00:00.5Z")), IsErr(ErrOverlap));
  EXPECT_EQ("PDR-4", this->Create(input("FR", std::nullopt, "2024-06-30T12:00:00.500000001Z")));
}

TYPED_TEST_P(RateStoreContract, OverlapByKeyAndRange) {
  for (const auto& c : samples::OverlapCases()) {
    SCOPED_TRACE(c.name);
    this->Reset();
    for (const auto& s : c.stored) ASSERT_TRUE(this->create(s).has_value());
    const std::string next = "PDR-" + std::to_string(c.stored.size() + 1);
    if (c.overlaps) {
      EXPECT_THAT(this->create(c.in), IsErr(ErrOverlap));
      EXPECT_EQ(this->ListIDs().size(), c.stored.size());
      EXPECT_EQ(this->Create(de("1900-01-01", "1900-01-01")), next);  // no number was used up
    } else {
      EXPECT_EQ(this->Create(c.in), next);
    }
  }
}

// An open range has no end: a later start meets it however far in the future it lies, also
// after 9999-12-31T00:00:00Z, so a key never holds two open ranges, nor one twice.
TYPED_TEST_P(RateStoreContract, AnOpenRangeMeetsEveryLaterStart) {
  ASSERT_EQ(this->Create(de("2024-01-01")), "PDR-1");
  EXPECT_THAT(this->create(de("9999-12-31T12:00:00Z")), IsErr(ErrOverlap));
  EXPECT_THAT(this->create(de("9999-12-31T12:00:00Z")), IsErr(ErrOverlap));
  EXPECT_THAT(this->ListIDs(), ElementsAre("PDR-1"));
  // Closed just before, the far future is free.
  ASSERT_EQ(this->Retire("PDR-1", "9999-12-31"), "9999-12-31T00:00:00Z");
  EXPECT_EQ(this->Create(de("9999-12-31T12:00:00Z")), "PDR-2");
  EXPECT_THAT(this->create(de("9999-12-31T12:00:00Z")), IsErr(ErrOverlap));
  // And an open range stored with such a start is met by a later retire's end.
  EXPECT_THAT(this->retire("PDR-1", "9999-12-31T23:00:00+10:00"), IsErr(ErrOverlap));
}

TYPED_TEST_P(RateStoreContract, IdsSortAsTextAndGetIsExact) {
  for (int y = 2001; y <= 2011; ++y) {
    const std::string year = std::to_string(y);
    ASSERT_EQ(this->Create(de(year + "-01-01", year + "-12-31")),
              "PDR-" + std::to_string(y - 2000));
  }
  EXPECT_THAT(this->ListIDs(), ElementsAre("PDR-1", "PDR-10", "PDR-11", "PDR-2", "PDR-3", "PDR-4",
                                           "PDR-5", "PDR-6", "PDR-7", "PDR-8", "PDR-9"));
  EXPECT_EQ(this->Stored("PDR-11").RateID, "PDR-11");
  for (std::string_view id : {"pdr-1", "PDR-1 ", " PDR-1", "", "PDR-01", "PDR-1\n", "PDR-", "PDR-0",
                              "PDR-12", "PDR--1", "PDR-+1", "PDR-1.0", "XDR-1", "PDR1",
                              "PDR-99999999999999999999", "PDR-18446744073709551617"}) {
    SCOPED_TRACE(id);
    EXPECT_THAT(this->get(id), IsErr(ErrNotFound));
    EXPECT_THAT(this->retire(id, "2025-01-01"), IsErr(ErrNotFound));
    EXPECT_THAT(this->attach(id, "x"), IsErr(ErrNotFound));
  }
  EXPECT_EQ(this->get("PDR-12").error().text(), "per_diem_rate: not found");
}

TYPED_TEST_P(RateStoreContract, CountryFilter) {
  this->Create(de("2024-01-01"));                                   // PDR-1
  this->Create(input("FR", std::nullopt, "2024-01-01"));            // PDR-2
  this->Create(input("DE", "Berlin", "2020-01-01", "2020-12-31"));  // PDR-3, retired
  EXPECT_THAT(this->ListIDs({.Country = "DE"}), ElementsAre("PDR-1", "PDR-3"));
  EXPECT_THAT(this->ListIDs({.Country = "de"}), IsEmpty());
  EXPECT_THAT(this->ListIDs({.Country = "D"}), IsEmpty());
  EXPECT_THAT(this->ListIDs({.Country = "DE "}), IsEmpty());
  EXPECT_THAT(this->ListIDs({}), ElementsAre("PDR-1", "PDR-2", "PDR-3"));
  EXPECT_THAT(this->ListIDs(kActiveOnly), ElementsAre("PDR-1", "PDR-2"));
  EXPECT_THAT(this->ListIDs({.Country = "DE", .ActiveOnly = true}), ElementsAre("PDR-1"));
}

TYPED_TEST_P(RateStoreContract, ActiveOnlyAgainstTodayOfTheClock) {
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
      {"2024-05-14T23:59:59.999999999Z", false},
      // 2024-05-15T01:00+02:00 is 23:00 UTC the day before.
      {"2024-05-15T01:00:00+02:00", false},
      // 2024-05-14T22:00-02:00 is 00:00 UTC today.
      {"2024-05-14T22:00:00-02:00", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.validTo);
    this->Reset();
    // A first day in the future plays no part.
    ASSERT_EQ(this->Create(de("2000-01-01", c.validTo)), "PDR-1");
    ASSERT_EQ(this->Create(input("DE", "Future", "2099-01-01")), "PDR-2");
    std::vector<std::string> want = {"PDR-2"};
    if (c.listed) want.insert(want.begin(), "PDR-1");
    EXPECT_EQ(this->ListIDs(kActiveOnly), want);
    EXPECT_THAT(this->ListIDs({}), ElementsAre("PDR-1", "PDR-2"));
  }
  // The clock is read at each listing.
  this->wallNow = when("2024-06-01T00:00:00Z");
  EXPECT_THAT(this->ListIDs(kActiveOnly), ElementsAre("PDR-2"));
}

// A record once handed out never changes: a retire or an attestation stores a new one, and
// each holder keeps the rate as it was when it got it.
TYPED_TEST_P(RateStoreContract, HandedOutRecordsNeverChange) {
  NewRateInput in = input("DE", "Berlin", "2024-01-01");
  auto created = this->create(in);
  ASSERT_TRUE(created.has_value());
  const Rate original = created->Rate();
  in.City = "Hamburg";  // the input was copied
  auto got = this->get("PDR-1");
  auto listed = this->list();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);

  auto retired = this->retire("PDR-1", "2025-01-01");
  ASSERT_TRUE(retired.has_value());
  const std::string ref = "sha256:" + std::string(64, 'b');
  ASSERT_TRUE(this->attach("PDR-1", ref).ok());

  EXPECT_EQ(created->Rate(), original);
  EXPECT_EQ(got->Rate(), original);
  EXPECT_EQ((*listed)[0].Rate(), original);
  Rate want = original;
  want.ValidTo = when("2025-01-01");
  EXPECT_EQ(retired->Rate(), want);
  want.RateChangeAttestationRef = ref;
  EXPECT_EQ(this->Stored("PDR-1"), want);
}

// The retire tests in their order: the id, then already retired (against today of `now`, not
// the clock), then before the first day, then the overlap.
TYPED_TEST_P(RateStoreContract, RetireRulesInTheirOrder) {
  this->Create(de("2020-01-01", "2020-12-31"));  // PDR-1, retired
  this->Create(de("2021-01-01"));                // PDR-2
  for (std::string_view id : {"PDR-9", "pdr-1", ""}) {
    SCOPED_TRACE(id);
    // A zero date would fail every later test; the lookup answers first.
    EXPECT_THAT(this->retire(id, DateTime(), this->now), IsErr(ErrNotFound));
  }
  // Retired beats before-valid-from and the overlap test.
  EXPECT_THAT(this->retire("PDR-1", "2019-01-01"), IsErr(ErrAlreadyRetired));
  EXPECT_THAT(this->retire("PDR-1", "2021-06-30"), IsErr(ErrAlreadyRetired));
  EXPECT_EQ(this->Retire("PDR-1", "2020-06-30"), "per_diem_rate: already retired");
  // Before-valid-from beats the overlap test: a plain error, no sentinel.
  this->Create(input("FR", std::nullopt, "2024-01-01"));  // PDR-3
  auto r = this->retire("PDR-3", "2023-12-31");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "retire: valid_to 2023-12-31 is before valid_from 2024-01-01");
  for (const auto& sentinel : {ErrNotFound, ErrOverlap, ErrAlreadyRetired}) {
    EXPECT_FALSE(Is(r.error(), sentinel));
  }
  EXPECT_EQ(this->Stored("PDR-3").ValidTo, std::nullopt);
  EXPECT_EQ(this->Retire("PDR-3", "2024-01-01"), "2024-01-01T00:00:00Z");  // a single day
}

TYPED_TEST_P(RateStoreContract, RetireAgainstTodayOfNow) {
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
    this->Reset();
    ASSERT_EQ(this->Create(de("2024-01-01", c.validTo)), "PDR-1");
    const Rate before = this->Stored("PDR-1");
    EXPECT_EQ(this->Retire("PDR-1", "2024-09-30"), c.want);
    if (c.want.starts_with("per_diem_rate")) {
      EXPECT_THAT(this->retire("PDR-1", "2024-09-30"), IsErr(ErrAlreadyRetired));
      EXPECT_EQ(this->Stored("PDR-1"), before);
    }
  }
  // `now`, not the wall clock: by this clock the rate would look retired, and the other way.
  this->Reset();
  this->Create(de("2024-01-01", "2024-12-31"));
  this->wallNow = when("2026-01-01T00:00:00Z");
  EXPECT_EQ(this->Retire("PDR-1", "2025-06-30"), "2025-06-30T00:00:00Z");
  this->wallNow = when("2024-01-01T00:00:00Z");
  EXPECT_THAT(this->retire("PDR-1", when("2026-06-30"), when("2025-07-01T00:00:00Z")),
              IsErr(ErrAlreadyRetired));
}

TYPED_TEST_P(RateStoreContract, RetireWritesEachDayOfItsMessageInItsOwnOffset) {
  // ValidFrom is 22:00 UTC on 31 December; validTo 20:00 UTC that day, written at -05:00.
  this->Create(de("2024-01-01T00:00:00+02:00"));
  EXPECT_EQ(this->Retire("PDR-1", "2023-12-31T15:00:00-05:00"),
            "retire: valid_to 2023-12-31 is before valid_from 2024-01-01");
  this->Create(input("DE", "Bonn", "2024-01-01T00:00:00Z"));
  EXPECT_EQ(this->Retire("PDR-2", "2024-01-01T01:00:00+02:00"),
            "retire: valid_to 2024-01-01 is before valid_from 2024-01-01");
}

TYPED_TEST_P(RateStoreContract, RetireReplacesTheLastDay) {
  this->Create(de("2024-01-01"));
  const Rate original = this->Stored("PDR-1");
  EXPECT_EQ(this->Retire("PDR-1", "2025-03-31"), "2025-03-31T00:00:00Z");
  EXPECT_EQ(this->Retire("PDR-1", "2026-03-31T12:00:00+01:00"), "2026-03-31T12:00:00+01:00");
  Rate want = original;
  want.ValidTo = when("2026-03-31T12:00:00+01:00");
  EXPECT_EQ(this->Stored("PDR-1"), want);               // only ValidTo changed, its offset kept
  EXPECT_EQ(this->Stored("PDR-1").CreatedBy, "alice");  // the retiring principal is no field
  EXPECT_EQ(this->Retire("PDR-1", "2024-06-30"), "2024-06-30T00:00:00Z");  // earlier works too
}

TYPED_TEST_P(RateStoreContract, RetireToAPastDay) {
  this->Create(de("2024-01-01"));
  EXPECT_EQ(this->Retire("PDR-1", "2024-03-31"), "2024-03-31T00:00:00Z");
  EXPECT_THAT(this->ListIDs(kActiveOnly), IsEmpty());
  EXPECT_THAT(this->ListIDs(), ElementsAre("PDR-1"));
  EXPECT_THAT(this->retire("PDR-1", "2024-12-31"), IsErr(ErrAlreadyRetired));
}

// A later last day must not make the register hold two rates for one place and one day.
TYPED_TEST_P(RateStoreContract, RetireMustNotMeetAnotherRateOfTheKey) {
  this->Create(de("2024-01-01", "2024-06-30"));       // PDR-1
  this->Create(de("2024-10-01"));                     // PDR-2
  this->Create(input("DE", "Berlin", "2024-07-01"));  // PDR-3, another key
  const Rate first = this->Stored("PDR-1");

  EXPECT_THAT(this->retire("PDR-1", "2024-10-01"), IsErr(ErrOverlap));  // onto its first day
  EXPECT_THAT(this->retire("PDR-1", "2030-01-01"), IsErr(ErrOverlap));
  EXPECT_EQ(this->Stored("PDR-1"), first);

  EXPECT_EQ(this->Retire("PDR-1", "2024-09-30T23:59:59.999999999Z"),
            "2024-09-30T23:59:59.999999999Z");                             // longer, still apart
  EXPECT_EQ(this->Retire("PDR-1", "2024-06-30"), "2024-06-30T00:00:00Z");  // shorter
  EXPECT_EQ(this->Retire("PDR-1", "2024-06-30"), "2024-06-30T00:00:00Z");  // itself never blocks
  EXPECT_EQ(this->Retire("PDR-2", "2024-12-31"), "2024-12-31T00:00:00Z");  // open, shortened
  EXPECT_EQ(this->Retire("PDR-3", "2024-12-31"), "2024-12-31T00:00:00Z");

  // The shortened rate no longer blocks what lies after it, and a refused retire left room.
  EXPECT_EQ(this->Create(de("2025-01-01")), "PDR-4");
  EXPECT_EQ(this->Create(de("2024-07-01", "2024-09-30")), "PDR-5");
}

TYPED_TEST_P(RateStoreContract, RetireOntoTheFirstDayOfTheNextRate) {
  // The rate before plays no part; the next one blocks from its first day on.
  this->Create(de("2025-01-01", "2025-03-31"));  // PDR-1
  this->Create(de("2025-04-01", "2025-04-30"));  // PDR-2
  this->Create(de("2025-06-01", "2025-06-30"));  // PDR-3
  EXPECT_EQ(this->Retire("PDR-2", "2025-05-31"), "2025-05-31T00:00:00Z");
  EXPECT_EQ(this->Retire("PDR-2", "2025-06-01"),
            "per_diem_rate: overlaps an existing active range for (country, city)");
}

TYPED_TEST_P(RateStoreContract, AttachAttestation) {
  const std::string ref = "sha256:" + std::string(64, 'a');
  this->Create(de("2024-01-01"));
  const Rate before = this->Stored("PDR-1");

  // The id is looked up first, whatever the reference.
  EXPECT_THAT(this->attach("PDR-2", ref), IsErr(ErrNotFound));
  EXPECT_THAT(this->attach("PDR-2", "junk"), IsErr(ErrNotFound));
  for (const std::string& bad :
       {std::string("sha256:") + std::string(64, 'A'), "sha256:" + std::string(63, 'a'),
        std::string(""), std::string(64, 'a'), std::string("sha256:ABC")}) {
    SCOPED_TRACE(bad);
    platform::Error err = this->attach("PDR-1", bad);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.text(), "attestation ref \"" + bad +
                              "\" must be \"sha256:\" followed by 64 lower-case hex digits");
    EXPECT_FALSE(Is(err, ErrNotFound));
    EXPECT_EQ(this->Stored("PDR-1"), before);
  }

  EXPECT_TRUE(this->attach("PDR-1", ref).ok());
  Rate want = before;
  want.RateChangeAttestationRef = ref;
  EXPECT_EQ(this->Stored("PDR-1"), want);
}

// The census counts the rates as a listing selects them: active what an active-only listing
// lists, retired the others, against today (UTC) of the clock.
TYPED_TEST_P(RateStoreContract, CensusCountsAsAnActiveOnlyListingSelects) {
  auto* census = dynamic_cast<Census*>(&this->backend.Ops());
  ASSERT_NE(nullptr, census) << "the backend keeps no census";
  auto count = [&] { return this->backend.Run(census->CountRates(this->ctx)); };
  auto empty = count();
  ASSERT_TRUE(empty.has_value()) << empty.error().text();
  EXPECT_EQ(0, empty->Active);
  EXPECT_EQ(0, empty->Retired);

  this->Reset();  // a backend may keep a count for a while: a fresh store counts anew
  census = dynamic_cast<Census*>(&this->backend.Ops());
  // Today (UTC) is 2024-05-15; the cases of the active-only listing, a city each.
  const std::string validTos[] = {"",
                                  "2024-05-15",
                                  "2024-05-15T00:00:00.000000001Z",
                                  "2030-01-01",
                                  "2024-05-14",
                                  "2024-05-14T23:59:59.999999999Z",
                                  "2024-05-15T01:00:00+02:00",
                                  "2024-05-14T22:00:00-02:00"};
  int n = 0;
  for (const std::string& to : validTos) {
    ++n;
    ASSERT_EQ(this->Create(input("DE", "City" + std::to_string(n), "2000-01-01", to)),
              "PDR-" + std::to_string(n));
  }
  // A first day in the future plays no part; a rate retired to a past day is retired.
  ASSERT_EQ(this->Create(input("DE", "Future", "2099-01-01")), "PDR-9");
  ASSERT_EQ(this->Create(input("FR", std::nullopt, "2024-01-01")), "PDR-10");
  ASSERT_EQ(this->Retire("PDR-10", "2024-02-29"), "2024-02-29T00:00:00Z");

  auto c = count();
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(6, c->Active);
  EXPECT_EQ(4, c->Retired);
  EXPECT_EQ(this->ListIDs(kActiveOnly).size(), static_cast<std::size_t>(c->Active));
  EXPECT_EQ(this->ListIDs().size(), static_cast<std::size_t>(c->Active + c->Retired));
}

REGISTER_TYPED_TEST_SUITE_P(RateStoreContract, AnEmptyStore, CreateStoresTheInputUnchanged,
                            RangesThatTouchOverlap, OverlapByKeyAndRange,
                            AnOpenRangeMeetsEveryLaterStart, IdsSortAsTextAndGetIsExact,
                            CountryFilter, ActiveOnlyAgainstTodayOfTheClock,
                            HandedOutRecordsNeverChange, RetireRulesInTheirOrder,
                            RetireAgainstTodayOfNow, RetireWritesEachDayOfItsMessageInItsOwnOffset,
                            RetireReplacesTheLastDay, RetireToAPastDay,
                            RetireMustNotMeetAnotherRateOfTheKey,
                            RetireOntoTheFirstDayOfTheNextRate, AttachAttestation,
                            CensusCountsAsAnActiveOnlyListingSelects);

}  // namespace tarvex::store::contract
