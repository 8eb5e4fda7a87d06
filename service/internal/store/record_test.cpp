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
    for (auto keeper : {RateRecord::Keeper::Holders, RateRecord::Keeper::Store}) {
      RateRecord rec(r, keeper);
      EXPECT_EQ(rec.JSON(), rendered(r));
      EXPECT_EQ(rec.JSONAndComma(), rendered(r) + ",");
      EXPECT_EQ(rec.Rate(), r);
      EXPECT_EQ(rec.Rate().CreatedAt.offset(), r.CreatedAt.offset());
      EXPECT_EQ(rec.Rate().ValidFrom.offset(), r.ValidFrom.offset());
      EXPECT_EQ(rec.Country(), r.Country);
      EXPECT_EQ(rec.CityKey(), r.City.value_or(""));
      EXPECT_EQ(rec.HasValidTo(), r.ValidTo.has_value());
      EXPECT_EQ(rec.ValidFrom(), r.ValidFrom);
      if (keeper == RateRecord::Keeper::Store) RateRecord::Destroy(std::move(rec));
    }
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

  r.ValidTo.reset();  // open-ended: the end is 9999-12-31
  const RateRecord open(r);
  EXPECT_FALSE(open.EndsBefore(platform::FarFuture()));
  EXPECT_TRUE(open.EndsBefore(at("9999-12-31T00:00:00.000000001Z")));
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

// A chain of records, each taking the place of the one before at a later change number (a
// record with a copy of its fields among them): each change number sees the record that was
// current just after it, and every record names the one it replaced.
TEST(RateRecordTest, AReplacingRecordLeadsBackToTheRecordOfEachChange) {
  Rate r = plainRate();
  const RateRecord first(r, RateRecord::Keeper::Store);
  r.ValidTo = at("2024-12-31T00:00:00Z");
  const RateRecord second(r, first.Stored(), 5);
  r.City = "K\xc3\xb6ln";  // kept beside its JSON
  const RateRecord third(r, second.Stored(), 9);

  EXPECT_EQ(third.Rate(), r);
  EXPECT_EQ(third.JSON(), rendered(r));
  EXPECT_EQ(third.Previous(), second);
  EXPECT_EQ(second.Previous(), first);
  EXPECT_FALSE(first.Previous());

  const struct {
    uint64_t change;
    const RateRecord& want;
  } cases[] = {{0, first}, {4, first}, {5, second}, {8, second}, {9, third}, {1000, third}};
  for (const auto& c : cases) {
    SCOPED_TRACE("change " + std::to_string(c.change));
    EXPECT_EQ(third.AsOf(c.change), c.want);
    EXPECT_EQ(RateRecord::FromStored(third.Stored()).AsOf(c.change), c.want);
  }
  EXPECT_EQ(second.AsOf(0), first);
  EXPECT_EQ(first.AsOf(0), first);
  EXPECT_EQ(second.AsOf(4).Rate(), plainRate());

  for (RateRecord rec : {third, second, first}) RateRecord::Destroy(std::move(rec));
}

}  // namespace
}  // namespace tarvex::store
