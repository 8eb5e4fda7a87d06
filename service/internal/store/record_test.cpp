#include "store/record.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/datetime.h"
#include "platform/base/json.h"

namespace tarvex::store {
namespace {

using model::Rate;
using platform::DateTime;

DateTime at(std::string_view rfc3339) {
  auto t = platform::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(DateTime());
}

Rate plainRate() {
  Rate r;
  r.RateID = "PDR-42";
  r.Country = "DE";
  r.City = "Berlin";
  r.Currency = "EUR";
  r.FullDay = "28.00";
  r.PartialDayMin8h = "14.00";
  r.ArrivalDay = "14.00";
  r.DepartureDay = "14.00";
  r.ValidFrom = at("2024-01-01T00:00:00Z");
  r.SourceRegulation = "BRKG 2024";
  r.CreatedBy = "alice";
  r.CreatedAt = at("2024-03-01T10:00:00.123456789+02:00");
  return r;
}

std::string rendered(const Rate& r) {
  std::string out;
  platform::JsonWriter w(out, platform::JsonEscaping::Response);
  model::WriteJSON(w, r);
  return out;
}

// Each case changes the plain rate; the record must write the very bytes the JSON writer
// writes for it, and give back exactly its fields, also where the JSON form alone would not
// (texts it escapes or replaces, offsets it cannot write).
TEST(RateRecordTest, WritesTheJsonFormAndGivesBackTheFieldsExactly) {
  struct Case {
    std::string name;
    void (*change)(Rate&);
  };
  const std::vector<Case> cases = {
      {"plain", [](Rate&) {}},
      {"no city, open-ended", [](Rate& r) { r.City.reset(); }},
      {"empty city", [](Rate& r) { r.City = ""; }},
      {"valid_to and attestation",
       [](Rate& r) {
         r.ValidTo = at("2024-12-31T00:00:00Z");
         r.RateChangeAttestationRef = "sha256:" + std::string(64, 'a');
       }},
      {"city escaped in JSON", [](Rate& r) { r.City = "A<B & \"C\"\\"; }},
      {"country escaped in JSON", [](Rate& r) { r.Country = "D\nE"; }},
      {"regulation not UTF-8", [](Rate& r) { r.SourceRegulation = "BRKG \xff"; }},
      {"city not ASCII", [](Rate& r) { r.City = "K\xc3\xb6ln"; }},
      {"offset with seconds",
       [](Rate& r) { r.CreatedAt = DateTime::FromCivil(2024, 1, 1, 0, 0, 0, 5, 3601); }},
      {"year one with an offset",
       [](Rate& r) { r.ValidFrom = DateTime::FromCivil(1, 1, 1, 0, 0, 0, 0, -3600); }},
      {"zero instant", [](Rate& r) { r.ValidFrom = DateTime(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rate r = plainRate();
    c.change(r);
    const RateRecord rec(r);
    EXPECT_EQ(rec.JSON(), rendered(r));
    EXPECT_EQ(rec.JSONAndComma(), rendered(r) + ",");
    EXPECT_EQ(rec.Rate(), r);
    EXPECT_EQ(rec.Rate().CreatedAt.offset(), r.CreatedAt.offset());
    EXPECT_EQ(rec.Rate().ValidFrom.offset(), r.ValidFrom.offset());
    // Each field on its own, as stores and endpoints read them.
    EXPECT_EQ(rec.RateID(), r.RateID);
    EXPECT_EQ(rec.Country(), r.Country);
    EXPECT_EQ(rec.City(), r.City);
    EXPECT_EQ(rec.CityKey(), r.City.value_or(""));
    EXPECT_EQ(rec.Currency(), r.Currency);
    EXPECT_EQ(rec.FullDay(), r.FullDay);
    EXPECT_EQ(rec.PartialDayMin8h(), r.PartialDayMin8h);
    EXPECT_EQ(rec.ArrivalDay(), r.ArrivalDay);
    EXPECT_EQ(rec.DepartureDay(), r.DepartureDay);
    EXPECT_EQ(rec.ValidFrom(), r.ValidFrom);
    EXPECT_EQ(rec.HasValidTo(), r.ValidTo.has_value());
    EXPECT_EQ(rec.ValidTo(), r.ValidTo);
    EXPECT_EQ(rec.SourceRegulation(), r.SourceRegulation);
    EXPECT_EQ(rec.CreatedBy(), r.CreatedBy);
    EXPECT_EQ(rec.CreatedAt(), r.CreatedAt);
    EXPECT_EQ(rec.RateChangeAttestationRef(), r.RateChangeAttestationRef);
    // `->` and `*` read one `Rate`, made once.
    EXPECT_EQ(*rec, r);
    EXPECT_EQ(&rec->RateID, &(*rec).RateID);
  }
}

TEST(RateRecordTest, RangeTestsCompareInstants) {
  Rate r = plainRate();
  r.ValidFrom = at("2024-01-01T02:00:00+02:00");  // 00:00 UTC
  r.ValidTo = at("2024-06-30T00:00:00.5Z");
  const RateRecord rec(r);
  EXPECT_FALSE(rec.StartsAfter(at("2024-01-01T00:00:00Z")));
  EXPECT_TRUE(rec.StartsAfter(at("2023-12-31T23:59:59.999999999Z")));
  EXPECT_FALSE(rec.EndsBefore(at("2024-06-30T00:00:00.5Z")));
  EXPECT_TRUE(rec.EndsBefore(at("2024-06-30T00:00:00.500000001Z")));

  r.ValidTo.reset();  // open-ended: no end at all, not even after 9999-12-31
  const RateRecord open(r);
  EXPECT_FALSE(open.EndsBefore(at("9999-12-31T00:00:00Z")));
  EXPECT_FALSE(open.EndsBefore(at("9999-12-31T23:59:59.999999999-23:59")));
}

TEST(RateRecordTest, CopiesShareOneRecordThatOutlivesTheFirstHandle) {
  std::vector<RateRecord> held;
  {
    RateRecord first(plainRate());
    held.push_back(first);
    held.push_back(held.front());
    RateRecord moved = std::move(first);
    EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): a moved-from handle is empty
    held.push_back(moved);
    held[1] = moved;  // assigning the same record keeps it
    held[2] = held[2];
  }
  for (const RateRecord& r : held) {
    EXPECT_EQ(r, held.front());
    EXPECT_EQ(r.Rate(), plainRate());
  }
  held.erase(held.begin(), held.begin() + 2);
  EXPECT_EQ(held.front().JSON(), rendered(plainRate()));
}

// A store's reference counts as a holder; a borrowed handle counts nothing, and a copy of one
// is an ordinary handle that keeps the record after the store lets go (ASan sees any use after
// the record went).
TEST(RateRecordTest, BorrowedHandlesCountNothingAndTheirCopiesKeepTheRecord) {
  const int64_t before = RateRecord::Live();
  RateRecord::StoredRef kept;
  {
    const RateRecord made(plainRate());
    kept = made.Keep();
    EXPECT_EQ(RateRecord::Live(), before + 1);
  }
  RateRecord borrowed = RateRecord::Borrow(kept);
  RateRecord copy = borrowed;
  RateRecord shared = RateRecord::Share(kept);
  EXPECT_EQ(copy, borrowed);
  EXPECT_EQ(shared, borrowed);
  RateRecord::Drop(kept);  // the store lets go: the two counted handles hold it
  borrowed = RateRecord();
  EXPECT_EQ(RateRecord::Live(), before + 1);
  EXPECT_EQ(copy.JSON(), rendered(plainRate()));
  shared = RateRecord();
  EXPECT_EQ(copy.RateID(), "PDR-42");
  copy = RateRecord();
  EXPECT_EQ(RateRecord::Live(), before);
}

// A chain of records, each taking the place of the one before at a later change number (a
// record with a text kept beside its JSON among them): each change number sees the record that
// was current just after it.
TEST(RateRecordTest, AReplacingRecordLeadsBackToTheRecordOfEachChange) {
  Rate r = plainRate();
  const RateRecord first(r);
  const RateRecord::StoredRef firstKept = first.Keep();  // as a store would keep it
  r.ValidTo = at("2024-12-31T00:00:00Z");
  const RateRecord second(r, firstKept, 5);
  const RateRecord::StoredRef secondKept = second.Keep();
  r.City = "K\xc3\xb6ln";  // kept beside its JSON
  const RateRecord third(r, secondKept, 9);

  EXPECT_EQ(third.Rate(), r);
  EXPECT_EQ(third.JSON(), rendered(r));

  const struct {
    uint64_t change;
    const RateRecord& want;
  } cases[] = {{0, first}, {4, first}, {5, second}, {8, second}, {9, third}, {1000, third}};
  for (const auto& c : cases) {
    SCOPED_TRACE("change " + std::to_string(c.change));
    EXPECT_EQ(third.AsOf(c.change), c.want);
  }
  EXPECT_EQ(second.AsOf(0), first);
  EXPECT_EQ(first.AsOf(0), first);
  EXPECT_EQ(second.AsOf(4).Rate(), plainRate());

  RateRecord::Drop(firstKept);
  RateRecord::Drop(secondKept);
}

}  // namespace
}  // namespace tarvex::store
