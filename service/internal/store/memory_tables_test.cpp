// The in-memory store's table operations, and what every backend's import shares: the check of
// a table's rows against each other and the day before a supersession.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/datetime.h"
#include "store/memory.h"
#include "store/store_testing.h"

namespace tarvex::store {
namespace {

using model::NewRateInput;
using platform::DateTime;
using samples::de;
using samples::input;
using samples::when;

// The expected flags line up with the rows by index, and both rows of a meeting pair are marked,
// not just the later one. In the case of the long range past its successor, the February and June
// rows never meet each other; June is marked only because the first row runs to 2024-12-31, so
// comparing neighbours by start date would miss it.
TEST(OverlapsWithinTable, NamesEveryRowThatMeetsAnotherOfItsKey) {
  const struct {
    std::string name;
    std::vector<NewRateInput> rows;
    std::vector<bool> overlaps;
  } cases[] = {
      {"no rows", {}, {}},
      {"keys apart",
       {de("2024-01-01"), input("DE", "Berlin", "2024-01-01"),
        input("AT", std::nullopt, "2024-01-01")},
       {false, false, false}},
      {"an absent and an empty city are one key",
       {de("2024-01-01"), input("DE", "", "2024-01-01", "2024-01-01")},
       {true, true}},
      {"ranges that touch meet", {de("2024-01-01", "2024-06-30"), de("2024-06-30")}, {true, true}},
      {"the day after does not",
       {de("2024-07-01"), de("2024-01-01", "2024-06-30")},
       {false, false}},
      {"a long range meets one past its successor",
       {de("2024-01-01", "2024-12-31"), de("2024-02-01", "2024-02-28"),
        de("2024-06-01", "2024-06-30")},
       {true, true, true}},
      {"a long range seen after a short one",
       {de("2024-03-01", "2024-03-31"), de("2024-05-01", "2024-05-31"),
        de("2024-01-01", "2024-04-30")},
       {true, false, true}},
      {"the same range twice", {de("2025-01-01"), de("2025-01-01")}, {true, true}},
      {"an open range has no end", {de("2024-01-01"), de("9999-12-31T12:00:00Z")}, {true, true}},
      {"a closed range after an open one that began later",
       {de("2030-01-01"), de("2024-01-01", "2024-12-31")},
       {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing whole vectors also pins the length: the import reads one flag per row by index.
    EXPECT_EQ(c.overlaps, OverlapsWithinTable(c.rows));
  }
}

// The pairs cross a year's end and the end of February in leap and common years, including the
// century rule: 2000 has a 29th, 1900 does not.
TEST(DayBefore, CountsCalendarDays) {
  const struct {
    std::string_view day, before;
  } cases[] = {
      {"2026-01-01", "2025-12-31"}, {"2024-03-01", "2024-02-29"}, {"2023-03-01", "2023-02-28"},
      {"2000-03-01", "2000-02-29"}, {"1900-03-01", "1900-02-28"}, {"0001-01-02", "0001-01-01"},
  };
  for (const auto& c : cases) EXPECT_EQ(when(c.before), DayBefore(when(c.day))) << c.day;
}

// Each test starts with an empty store, so ids count from PDR-1 in the order of creation and the
// literal ids below depend on that order.
class MemoryTablesTest : public ::testing::Test {
 protected:
  // A refused creation gives its error text in place of an id, so comparing with an expected id
  // also shows why it failed.
  std::string create(const NewRateInput& in) {
    auto r = mem->CreateSync(ctx, in, "alice", now);
    return r ? r->Rate().RateID : r.error().text();
  }
  // An open-ended rate leaves nothing after the dots, as in "PDR-1 2020-01-01..", which tells it
  // apart from a superseded one.
  std::vector<std::string> ids(const std::vector<RateRecord>& records) {
    std::vector<std::string> out;
    for (const RateRecord& r : records)
      out.push_back(r->RateID + " " + r->ValidFrom.DateOnly() + ".." +
                    (r->ValidTo ? r->ValidTo->DateOnly() : ""));
    return out;
  }
  std::vector<std::string> listed() {
    auto all = mem->ListSync(ctx, {});
    return ids(all.value_or(std::vector<RateRecord>{}));
  }

  const platform::Context ctx;
  // One fixed instant goes into every creation and import, so records made by separate calls can
  // be compared as JSON.
  const DateTime now = when("2025-11-02T09:00:00Z");
  std::shared_ptr<Memory> mem = NewMemory();
};

TEST_F(MemoryTablesTest, SupersedesOnlyTheOpenRatesOfTheTablesKeysThatBeganBefore) {
  create(de("2020-01-01"));                                 // PDR-1: superseded
  create(input("DE", "Berlin", "2025-12-31"));              // PDR-2: began the day before
  create(input("DE", "Bonn", "2024-01-01", "2026-06-30"));  // PDR-3: not open-ended
  create(input("AT", std::nullopt, "2020-01-01"));          // PDR-4: not in the table
  create(input("DE", "Köln", "2026-01-01"));                // PDR-5: began on the day
  TableImport t{.Rows = {de("2026-01-01"), input("DE", "Berlin", "2026-01-01")},
                .SupersedeFrom = when("2026-01-01")};
  auto out = mem->ImportTableSync(ctx, t, "bob", now);
  ASSERT_TRUE(out.has_value());
  EXPECT_THAT(out->Refused, ::testing::IsEmpty());
  // Five creations took PDR-1 to PDR-5, so the table's rows get 6 and 7 in row order.
  EXPECT_THAT(ids(out->Created),
              ::testing::ElementsAre("PDR-6 2026-01-01..", "PDR-7 2026-01-01.."));
  // Retired rates come in ascending id order, whatever the order of the rows. PDR-2 began on
  // 2025-12-31, which is not after the day before, so it is superseded too and keeps that single
  // day.
  EXPECT_THAT(ids(out->Retired), ::testing::ElementsAre("PDR-1 2020-01-01..2025-12-31",
                                                        "PDR-2 2025-12-31..2025-12-31"));

  // Bonn's closed range and Köln's rate from the day itself are not superseded: they meet.
  TableImport more{.Rows = {input("DE", "Bonn", "2026-01-01"), input("DE", "Köln", "2026-01-01"),
                            input("DE", "Kiel", "2026-01-01")},
                   .SupersedeFrom = when("2026-01-01")};
  const std::vector<std::string> before = listed();
  auto refused = mem->ImportTableSync(ctx, more, "bob", now);
  // A refused table is still a value, not an error: the outcome names the rows that overlap.
  ASSERT_TRUE(refused.has_value());
  ASSERT_EQ(2u, refused->Refused.size());
  EXPECT_EQ(0u, refused->Refused[0].Row);
  EXPECT_EQ(1u, refused->Refused[1].Row);
  EXPECT_TRUE(Is(refused->Refused[0].Err, ErrOverlap));
  // Kiel's row meets nothing, yet it is not stored either: one refused row holds back the whole
  // table.
  EXPECT_THAT(refused->Created, ::testing::IsEmpty());
  EXPECT_EQ(before, listed());
  // The sequence moves only as rates are stored, so after seven rates the next id is 8. That Kiel
  // can be created also shows its row left nothing in the index.
  EXPECT_EQ("PDR-8", create(input("DE", "Kiel", "2026-01-01"))) << "no id was used up";
}

TEST_F(MemoryTablesTest, ADryRunAnswersAsTheImportWouldAndChangesNothing) {
  create(de("2020-01-01"));
  TableImport t{.Rows = {de("2026-01-01")}, .SupersedeFrom = when("2026-01-01"), .DryRun = true};
  auto dry = mem->ImportTableSync(ctx, t, "bob", now);
  ASSERT_TRUE(dry.has_value());
  // Still one rate and still open-ended: neither the new row nor the supersession reached the
  // store.
  EXPECT_EQ(std::vector<std::string>{"PDR-1 2020-01-01.."}, listed());
  t.DryRun = false;
  auto real = mem->ImportTableSync(ctx, t, "bob", now);
  ASSERT_TRUE(real.has_value());
  ASSERT_EQ(1u, dry->Created.size());
  // Equal JSON includes the id: the dry run made its record as PDR-2 without using the number up,
  // so the real import gets it again.
  EXPECT_EQ(dry->Created[0].JSON(), real->Created[0].JSON());
  EXPECT_EQ(dry->Retired[0].JSON(), real->Retired[0].JSON());
  EXPECT_EQ(real->Created[0], mem->GetSync(ctx, "PDR-2").value()) << "the stored record itself";
}

}  // namespace
}  // namespace tarvex::store
