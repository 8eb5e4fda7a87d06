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

// A listing read a rate at a time, while the store changes between the pieces: it lists the
// store as it was when the listing began, whatever its filter; a listing begun afterwards sees
// every change.
TEST_F(MemoryTest, AListingReadInPiecesSeesTheStoreAsItBegan) {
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
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    auto before = mem->ListSync(ctx, c.filter);
    ASSERT_TRUE(before.has_value());

    RateListing listing = mem->ListingSync(c.filter);
    ASSERT_TRUE(listing.Next(1));  // PDR-1
    ASSERT_TRUE(listing.Next(1));  // PDR-10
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
    int pieces = 0;
    while (listing.Next(1)) ++pieces;
    EXPECT_GT(pieces, 5);
    EXPECT_TRUE(listing.Done());
    EXPECT_EQ(listing.Records(), *before);

    auto after = mem->ListSync(ctx, c.filter);
    ASSERT_TRUE(after.has_value());
    EXPECT_NE(*after, *before);
    for (const RateRecord& r : *after) {
      const std::string id = r.Rate().RateID;
      EXPECT_EQ(r, mem->GetSync(ctx, id).value()) << id;
    }
  }
}

// Retiring one rate again and again leaves the store with one record for it: each replaced
// record goes once nothing can read it any more (it used to stay until the store went).
TEST_F(MemoryTest, RetiresLetGoOfTheRecordsTheyReplace) {
  ASSERT_EQ(Create(de("2024-01-01")), "PDR-1");
  ASSERT_EQ(Create(input("FR", std::nullopt, "2024-01-01")), "PDR-2");
  const int64_t before = RateRecord::Live();
  for (int i = 0; i < 10'000; ++i) {
    ASSERT_TRUE(
        mem->RetireSync(ctx, "PDR-1", when(i % 2 ? "2025-06-30" : "2025-07-01"), "bob", now));
    if (i % 100 == 0) {
      ASSERT_TRUE(mem->AttachAttestationSync(ctx, "PDR-2", "sha256:" + std::string(64, 'a')).ok());
    }
  }
  EXPECT_EQ(RateRecord::Live(), before);
  EXPECT_EQ(Stored("PDR-1").ValidTo, when("2025-06-30"));
}

// A listing keeps what it may still read: the records of its view, those it has read and those
// it has not reached yet, while every rate is retired many times over. Once it goes, the store
// is back to one record per rate. A handle from `Get` outlives the changes and the store itself.
TEST_F(MemoryTest, ListingsAndHandlesKeepTheRecordsTheyHold) {
  for (int i = 1; i <= 20; ++i) {
    ASSERT_EQ(Create(input("DE", "City " + std::to_string(i), "2024-01-01")),
              "PDR-" + std::to_string(i));
  }
  const int64_t onePerRate = RateRecord::Live();
  const RateRecord held = mem->GetSync(ctx, "PDR-7").value();
  const std::string heldJSON(held.JSON());
  auto before = mem->ListSync(ctx, {});
  ASSERT_TRUE(before.has_value());
  std::vector<std::string> beforeJSON;
  for (const RateRecord& r : *before) beforeJSON.emplace_back(r.JSON());
  before->clear();
  {
    RateListing listing = mem->ListingSync({});
    ASSERT_TRUE(listing.Next(10));
    for (int round = 0; round < 50; ++round) {
      for (int i = 1; i <= 20; ++i) {
        const std::string day = "2025-0" + std::to_string(1 + round % 9) + "-01";
        ASSERT_TRUE(mem->RetireSync(ctx, "PDR-" + std::to_string(i), when(day), "bob", now));
      }
    }
    while (listing.Next(1)) {
    }
    ASSERT_EQ(listing.Records().size(), beforeJSON.size());
    for (std::size_t i = 0; i < beforeJSON.size(); ++i) {
      EXPECT_EQ(listing.Records()[i].JSON(), beforeJSON[i]) << i;
    }
    EXPECT_GE(RateRecord::Live(), onePerRate + 20);  // the view's records, still kept
  }
  EXPECT_EQ(RateRecord::Live(), onePerRate + 1);  // and the one `held` keeps
  EXPECT_EQ(held.JSON(), heldJSON);
  mem.reset();
  EXPECT_EQ(held.JSON(), heldJSON);
  EXPECT_EQ(held.RateID(), "PDR-7");
}

// The answer to a listing may go out after everything else has let go of the store: the listing
// keeps it (ASan sees any use after it went).
TEST_F(MemoryTest, AListingKeepsItsStore) {
  ASSERT_EQ(Create(de("2024-01-01")), "PDR-1");
  RateListing listing = mem->ListingSync({});
  mem.reset();
  EXPECT_FALSE(listing.Next(10));
  ASSERT_EQ(listing.Records().size(), 1u);
  EXPECT_EQ(listing.Records()[0].RateID(), "PDR-1");
}

// The contract's operations are tasks over the synchronous forms: through a `RateStore`, each
// finishes at once (RunNow aborts otherwise) with the answer of its synchronous form.
// The census's counts follow every change that adds a rate or moves its last day (create,
// retire, a table's import and its supersession), and today (UTC) is read from the clock at
// each count, forwards and back.
TEST_F(MemoryTest, CensusFollowsEveryChangeAndTodayOfTheClock) {
  auto counted = [&] {
    const RateCensus c = mem->CountSync();
    return std::to_string(c.Active) + " active, " + std::to_string(c.Retired) + " retired";
  };
  EXPECT_EQ("0 active, 0 retired", counted());
  ASSERT_EQ("PDR-1", Create(de("2024-01-01")));
  ASSERT_EQ("PDR-2", Create(input("DE", "Bonn", "2024-01-01", "2024-05-20")));
  ASSERT_EQ("PDR-3", Create(input("DE", "Ulm", "2023-01-01", "2023-12-31")));
  EXPECT_EQ("2 active, 1 retired", counted());
  ASSERT_EQ("2024-05-10T00:00:00Z", Retire("PDR-1", "2024-05-10"));
  EXPECT_EQ("1 active, 2 retired", counted());
  ASSERT_EQ("2024-05-15T00:00:00Z", Retire("PDR-2", "2024-05-15"));  // today: still active
  EXPECT_EQ("1 active, 2 retired", counted());
  ASSERT_TRUE(mem->AttachAttestationSync(ctx, "PDR-2", "sha256:" + std::string(64, 'a')).ok());
  EXPECT_EQ("1 active, 2 retired", counted());

  // A table from 2024-05-01 supersedes Ulm's open rate of 2024 to 2024-04-30, and adds one.
  ASSERT_EQ("PDR-4", Create(input("DE", "Ulm", "2024-01-01")));
  auto imported = mem->ImportTableSync(
      ctx,
      TableImport{.Rows = {input("DE", "Ulm", "2024-05-01"), input("DE", "Hof", "2024-05-01")},
                  .SupersedeFrom = when("2024-05-01"),
                  .DryRun = false},
      "alice", now);
  ASSERT_TRUE(imported.has_value()) << imported.error().text();
  ASSERT_EQ(1u, imported->Retired.size());
  EXPECT_EQ("3 active, 3 retired", counted());

  wallNow = when("2024-05-16T00:00:00Z");  // PDR-2's last day has passed
  EXPECT_EQ("2 active, 4 retired", counted());
  EXPECT_EQ(2u, ListIDs(activeOnly).size());
  wallNow = when("2023-06-01T00:00:00Z");  // back before every last day
  EXPECT_EQ("6 active, 0 retired", counted());
  EXPECT_EQ(6u, ListIDs(activeOnly).size());
  auto viaTask = platform::RunNow(mem->CountRates(ctx));
  ASSERT_TRUE(viaTask.has_value());
  EXPECT_EQ(6, viaTask->Active);
}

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
  EXPECT_TRUE(RunNow(s.AttachAttestation(ctx, "PDR-1", ref)).ok());
  EXPECT_EQ(ref, Stored("PDR-1").RateChangeAttestationRef);
}

}  // namespace
}  // namespace tarvex::store
