/*
 * Checks that RFC 3339 text, bare dates and civil fields turn into the right instant and back into
 * the right text. The instant counts seconds and nanoseconds from 0001-01-01T00:00:00Z, while the
 * offset, in seconds east of UTC, decides only how it is written. The parsing tables go through
 * Reread or RereadDate, or compare the parsed value directly, and bad input must give the exact
 * error text. CalendarOverAllYears then tests the day arithmetic year by year.
 */
#include "platform/base/datetime.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "testing/tz_testing.h"

namespace tarvex::platform {
namespace {

// 64 bits wide because the products below outgrow 32 bits: 719162 * 86400 is 62135596800.
constexpr int64_t kDay = 86400;

// The text of a successful read written back, or the error text.
std::string Reread(std::string_view text) {
  auto t = ParseRFC3339(text);
  return t ? t->RFC3339() : t.error().text();
}

// Written back in full rather than as a date, so the midnight and the UTC offset that the text
// left out are compared too.
std::string RereadDate(std::string_view text) {
  auto t = ParseDateOnly(text);
  return t ? t->RFC3339() : t.error().text();
}

TEST(ParseRFC3339, AcceptsAndKeepsTheOffset) {
  struct Case {
    std::string_view in, out;
    // Seconds east of UTC: +05:30 is 5 * 3600 + 30 * 60 = 19800, and an offset west of Greenwich
    // is negative.
    int32_t offset;
  };
  // What comes out can differ from what went in: trailing zeros of a fraction are cut (.100
  // becomes .1, an all-zero fraction vanishes) and -00:00 is written as Z.
  const Case cases[] = {
      {"2024-03-01T10:00:00.5+02:00", "2024-03-01T10:00:00.5+02:00", 7200},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z", 0},
      {"2000-02-29T12:00:00-23:59", "2000-02-29T12:00:00-23:59", -(23 * 3600 + 59 * 60)},
      {"2024-01-01T00:00:00-00:00", "2024-01-01T00:00:00Z", 0},
      {"2024-01-01T00:00:00.100Z", "2024-01-01T00:00:00.1Z", 0},
      {"2024-01-01T00:00:00.000000000Z", "2024-01-01T00:00:00Z", 0},
      {"2024-01-01T00:00:00.000000001Z", "2024-01-01T00:00:00.000000001Z", 0},
      {"2024-01-01T00:00:00.123456789+05:30", "2024-01-01T00:00:00.123456789+05:30", 19800},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z", 0},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z", 0},
      // Digits below a nanosecond are dropped, never rounded into the next second.
      {"2024-01-01T00:00:00.1234567891Z", "2024-01-01T00:00:00.123456789Z", 0},
      {"2024-12-31T23:59:59.9999999999999+01:00", "2024-12-31T23:59:59.999999999+01:00", 3600},
      {"2024-01-01T00:00:00.0000000001Z", "2024-01-01T00:00:00Z", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << t.error().text();
    EXPECT_EQ(c.out, t->RFC3339());
    EXPECT_EQ(c.offset, t->offset());
  }
}

TEST(ParseRFC3339, ReadsTheInstant) {
  auto t = ParseRFC3339("2024-01-01T00:00:00.25+02:00");
  ASSERT_TRUE(t.has_value());
  // Midnight at +02:00 is 22:00 UTC on the day before. UTC() is needed because == compares the
  // offset too, and FromCivil leaves it at 0 here.
  EXPECT_EQ(DateTime::FromCivil(2023, 12, 31, 22, 0, 0, 250'000'000), t->UTC());
  EXPECT_EQ(250'000'000, t->nanos());

  // Year 0 is a leap year, 366 days before the zero instant.
  auto y0 = ParseRFC3339("0000-01-01T00:00:00Z");
  ASSERT_TRUE(y0.has_value());
  EXPECT_EQ(-366 * kDay, y0->seconds());

  // 01:00 at +01:00 is midnight UTC, so the wall clock differs from the zero value's while the
  // instant is the same.
  auto zero = ParseRFC3339("0001-01-01T01:00:00+01:00");
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->IsZero());
}

TEST(ParseRFC3339, Rejects) {
  struct Case {
    std::string_view in, err;
  };
  // A well-formed field with a bad value is named as out of range; a syntax error quotes the text
  // left where reading stopped and what was expected there. For "+0200" the hour "02" has been
  // taken, so "00" is left where ":" should be.
  const Case cases[] = {
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"1900-02-29T00:00:00Z", R"(parsing time "1900-02-29T00:00:00Z": day out of range)"},
      {"2024-04-31T00:00:00Z", R"(parsing time "2024-04-31T00:00:00Z": day out of range)"},
      {"2024-01-00T00:00:00Z", R"(parsing time "2024-01-00T00:00:00Z": day out of range)"},
      {"2024-13-01T00:00:00Z", R"(parsing time "2024-13-01T00:00:00Z": month out of range)"},
      {"2024-00-01T00:00:00Z", R"(parsing time "2024-00-01T00:00:00Z": month out of range)"},
      {"2024-01-01T24:00:00Z", R"(parsing time "2024-01-01T24:00:00Z": hour out of range)"},
      {"2024-01-01T23:60:00Z", R"(parsing time "2024-01-01T23:60:00Z": minute out of range)"},
      {"2024-01-01T23:59:60Z", R"(parsing time "2024-01-01T23:59:60Z": second out of range)"},
      {"2024-01-01T00:00:00+24:00",
       R"(parsing time "2024-01-01T00:00:00+24:00": offset hour out of range)"},
      {"2024-01-01T00:00:00+02:60",
       R"(parsing time "2024-01-01T00:00:00+02:60": offset minute out of range)"},
      {"2024-01-01t00:00:00Z",
       R"(parsing time "2024-01-01t00:00:00Z": cannot parse "t00:00:00Z" as "T")"},
      {"2024-01-01T00:00:00z",
       R"(parsing time "2024-01-01T00:00:00z": cannot parse "z" as "Z" or UTC offset)"},
      {"2024-01-01", R"(parsing time "2024-01-01": cannot parse "" as "T")"},
      {"2024-01-01T00:00:00",
       R"(parsing time "2024-01-01T00:00:00": cannot parse "" as "Z" or UTC offset)"},
      {"2024-01-01T0:00:00Z",
       R"(parsing time "2024-01-01T0:00:00Z": cannot parse "0:00:00Z" as two-digit hour)"},
      {"2024-01-01T00:00:00,5Z",
       R"(parsing time "2024-01-01T00:00:00,5Z": cannot parse ",5Z" as "Z" or UTC offset)"},
      {"2024-01-01T00:00:00.Z",
       R"(parsing time "2024-01-01T00:00:00.Z": cannot parse "Z" as fraction of a second)"},
      {"2024-01-01T00:00:00+0200",
       R"(parsing time "2024-01-01T00:00:00+0200": cannot parse "00" as ":")"},
      {"2024-01-01T00:00:00+02",
       R"(parsing time "2024-01-01T00:00:00+02": cannot parse "" as ":")"},
      {"2024-01-01T00:00:00Z ", R"(parsing time "2024-01-01T00:00:00Z ": extra text: " ")"},
      {"+2024-01-01T00:00:00Z",
       R"(parsing time "+2024-01-01T00:00:00Z": cannot parse "+2024-01-01T00:00:00Z" as four-digit year)"},
      {"", R"(parsing time "": cannot parse "" as four-digit year)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.err, Reread(c.in));
  }
}

TEST(ParseDateOnly, ReadsMidnightUTC) {
  struct Case {
    std::string_view in, out;
  };
  // Good and bad input share the table, since RereadDate gives text either way. The input
  // "2024-01-01\n" holds a real line feed, while the raw string expects a backslash and an n: the
  // error text escapes it.
  const Case cases[] = {
      {"2024-02-29", "2024-02-29T00:00:00Z"},
      {"2000-02-29", "2000-02-29T00:00:00Z"},
      {"0000-02-29", "0000-02-29T00:00:00Z"},
      {"9999-12-31", "9999-12-31T00:00:00Z"},
      // Errors name the input and the problem.
      {"2023-02-29", R"(parsing time "2023-02-29": day out of range)"},
      {"2024-13-01", R"(parsing time "2024-13-01": month out of range)"},
      {"2024-2-29", R"(parsing time "2024-2-29": cannot parse "2-29" as two-digit month)"},
      {"2024-02-29 ", R"(parsing time "2024-02-29 ": extra text: " ")"},
      {" 2024-02-29",
       R"(parsing time " 2024-02-29": cannot parse " 2024-02-29" as four-digit year)"},
      {"29.02.2024", R"(parsing time "29.02.2024": cannot parse "29.02.2024" as four-digit year)"},
      {"2024/02/29", R"(parsing time "2024/02/29": cannot parse "/02/29" as "-")"},
      {"2024-02-29T00:00:00Z", R"(parsing time "2024-02-29T00:00:00Z": extra text: "T00:00:00Z")"},
      {"2024-01-01\n", R"(parsing time "2024-01-01\n": extra text: "\n")"},
      {"", R"(parsing time "": cannot parse "" as four-digit year)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.out, RereadDate(c.in));
  }
  auto zero = ParseDateOnly("0001-01-01");
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->IsZero());
  // IsZero looks at the instant alone; this also requires the offset to be 0.
  EXPECT_EQ(DateTime(), *zero);
}

TEST(DateTime, WritesInItsOwnOffset) {
  struct Case {
    DateTime t;
    std::string_view rfc3339, date;
  };
  const int32_t minus1 = -3600;
  // In() keeps the instant and moves the wall clock, so the date can change: the zero instant at
  // -3600 falls on the last day of year 0. FromCivil instead takes its fields as the wall clock at
  // the given offset.
  const Case cases[] = {
      {DateTime(), "0001-01-01T00:00:00Z", "0001-01-01"},
      {DateTime().In(minus1), "0000-12-31T23:00:00-01:00", "0000-12-31"},
      {DateTime().In(5 * 3600 + 30 * 60), "0001-01-01T05:30:00+05:30", "0001-01-01"},
      {DateTime::FromUnixNanos(500'000'000, 7200), "1970-01-01T02:00:00.5+02:00", "1970-01-01"},
      {DateTime::FromUnixNanos(-1), "1969-12-31T23:59:59.999999999Z", "1969-12-31"},
      {DateTime::FromCivil(2024, 3, 1, 1, 0, 0, 0, 7200), "2024-03-01T01:00:00+02:00",
       "2024-03-01"},
      {DateTime::FromCivil(2024, 3, 1, 1, 0, 0, 0, 7200).UTC(), "2024-02-29T23:00:00Z",
       "2024-02-29"},
      // Seconds of an offset are dropped from the text.
      {DateTime::FromCivil(2024, 1, 1, 0, 0, 0, 0, -3661), "2024-01-01T00:00:00-01:01",
       "2024-01-01"},
      // Wall clocks outside years 0000..9999 are still written.
      {DateTime::FromCivil(9999, 12, 31, 23, 0, 0, 0).In(3600), "10000-01-01T00:00:00+01:00",
       "10000-01-01"},
      {DateTime::FromCivil(0, 1, 1, 0, 0, 0, 0).In(-7200), "-0001-12-31T22:00:00-02:00",
       "-0001-12-31"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rfc3339);
    EXPECT_EQ(c.rfc3339, c.t.RFC3339());
    EXPECT_EQ(c.date, c.t.DateOnly());
  }
}

TEST(DateTime, AppendRFC3339Appends) {
  std::string out = "at ";
  DateTime::FromCivil(2024, 3, 1).AppendRFC3339(out);
  EXPECT_EQ("at 2024-03-01T00:00:00Z", out);
}

TEST(DateTime, UnixEpoch) {
  // 719162 is the number of days from 0001-01-01 to 1970-01-01: 1969 * 365 = 718685, plus 477 leap
  // days.
  EXPECT_EQ(719162 * kDay, DateTime::FromUnixNanos(0).seconds());
  EXPECT_EQ(DateTime::FromCivil(1970, 1, 1), DateTime::FromUnixNanos(0));
  // Nanoseconds count forward from the second, so a time before the epoch rounds down: -1.5 s is
  // held as -2 s plus 500000000 ns.
  const DateTime before = DateTime::FromUnixNanos(-1'500'000'000);
  EXPECT_EQ(719162 * kDay - 2, before.seconds());
  EXPECT_EQ(500'000'000, before.nanos());
}

// Consecutive New Year's days lie 365 or 366 days apart over the whole range of years, and
// each reads back as itself: the day arithmetic holds in every 400-year era, year 0 included.
TEST(DateTime, CalendarOverAllYears) {
  auto leap = [](int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); };
  // Starts at 1 because year 0 is reached through y - 1; ends at 9999, the last year that fits the
  // four digits ParseDateOnly reads.
  for (int y = 1; y <= 9999; ++y) {
    const DateTime a = DateTime::FromCivil(y - 1, 1, 1);
    const DateTime b = DateTime::FromCivil(y, 1, 1);
    // The gap between two New Year's days is the length of the earlier year, hence leap(y - 1):
    // for y = 1 that is year 0 with 366 days.
    ASSERT_EQ((leap(y - 1) ? 366 : 365) * kDay, b.seconds() - a.seconds()) << y;
    const DateTime lastDay = DateTime::FromCivil(y, 12, 31);
    // December 31 lies one day short of a full year after January 1: 365 days in a leap year, else
    // 364.
    ASSERT_EQ(b.seconds() + (leap(y) ? 365 : 364) * kDay, lastDay.seconds()) << y;
    auto back = ParseDateOnly(lastDay.DateOnly());
    ASSERT_TRUE(back.has_value()) << y;
    ASSERT_EQ(lastDay, *back) << y;
  }
}

TEST(DateTime, ComparesInstantsOnly) {
  const DateTime utc = DateTime::FromCivil(2023, 12, 31, 22, 0, 0);
  const DateTime plus2 = DateTime::FromCivil(2024, 1, 1, 0, 0, 0, 0, 7200);
  EXPECT_TRUE(utc.Equal(plus2));
  EXPECT_FALSE(utc.Before(plus2));
  EXPECT_FALSE(utc.After(plus2));
  EXPECT_FALSE(utc == plus2);  // same instant, different fields

  const DateTime later = DateTime::FromCivil(2023, 12, 31, 22, 0, 0, 1);
  EXPECT_TRUE(utc.Before(later));
  EXPECT_TRUE(later.After(plus2));
  EXPECT_FALSE(later.Equal(utc));
}

TEST(DateTime, ZeroInstantInAnyOffset) {
  EXPECT_TRUE(DateTime().IsZero());
  EXPECT_TRUE(DateTime().In(-3600).IsZero());
  EXPECT_TRUE(DateTime::FromCivil(1, 1, 1, 1, 0, 0, 0, 3600).IsZero());
  EXPECT_FALSE(DateTime::FromCivil(1, 1, 1, 0, 0, 0, 1).IsZero());
  EXPECT_FALSE(DateTime::FromCivil(1, 1, 1, 0, 0, 1).IsZero());
}

TEST(DateTime, FarFuture) {
  EXPECT_EQ("9999-12-31T00:00:00Z", FarFuture().RFC3339());
  EXPECT_EQ(0, FarFuture().offset());
}

TEST(TodayUTC, CutsToTheUTCDay) {
  struct Case {
    DateTime now;
    std::string_view today;
  };
  // The day comes from the instant in UTC, not from the wall clock: 01:30 at +02:00 is 23:30 UTC
  // on the day before. The last case has negative seconds, -43200, which must round down to
  // -86400; cutting toward zero would give 0, which is 0001-01-01.
  const Case cases[] = {
      {DateTime::FromCivil(2024, 3, 1, 1, 30, 0, 500, 7200), "2024-02-29T00:00:00Z"},
      {DateTime::FromCivil(2024, 2, 29, 23, 59, 59, 999'999'999, -3600), "2024-03-01T00:00:00Z"},
      {DateTime::FromCivil(2024, 3, 1), "2024-03-01T00:00:00Z"},
      {DateTime(), "0001-01-01T00:00:00Z"},
      {DateTime::FromCivil(0, 12, 31, 12, 0, 0), "0000-12-31T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.today);
    const DateTime today = TodayUTC(c.now);
    EXPECT_EQ(c.today, today.RFC3339());
    EXPECT_EQ(0, today.nanos());
    EXPECT_EQ(0, today.offset());
  }
}

TEST(WallClock, NowInTheLocalZone) {
  {
    // POSIX TZ strings count hours west of Greenwich as positive, so -3:30 is three and a half
    // hours ahead of UTC; the part in angle brackets is only the zone's abbreviation.
    ScopedTZ tz("<+0330>-3:30");
    const DateTime now = WallClock();
    EXPECT_EQ(3 * 3600 + 30 * 60, now.offset());
    const int64_t unix = now.seconds() - 719162 * kDay;
    EXPECT_LE(std::abs(unix - static_cast<int64_t>(std::time(nullptr))), 5);
  }
  {
    ScopedTZ tz("UTC0");
    EXPECT_EQ(0, WallClock().offset());
    EXPECT_EQ('Z', WallClock().RFC3339().back());
  }
}

}  // namespace
}  // namespace tarvex::platform
