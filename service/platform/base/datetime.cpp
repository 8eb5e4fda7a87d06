#include "platform/base/datetime.h"

#include <time.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "platform/base/quote.h"

namespace tarvex::platform {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Days from 0001-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochDays = 719162;

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a day of the proleptic Gregorian calendar. The calendar repeats
// every 400 years (146097 days); eras start on 1 March so that the leap day ends a year.
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;                                    // [0, 399]
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day;
};

Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;                                       // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2), month, day};
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysIn(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// The formatters write into a caller's array and the caller appends the text in one go:
// a date-time is written for every rate of every answer.

// `v` (>= 0) in decimal, zero-padded to at least `width` digits; returns the end.
char* putDigits(char* p, int64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) *p++ = '0';
  while (n > 0) *p++ = buf[--n];
  return p;
}

// Exactly two digits of `v` (0..99).
char* putTwo(char* p, int64_t v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// Years outside 0000..9999 cannot be read back, but a value may still reach them through
// its offset or arithmetic: write them with a sign or with more digits rather than fail.
char* putYear(char* p, int64_t year) {
  if (year >= 0 && year <= 9999) {
    p = putTwo(p, year / 100);
    return putTwo(p, year % 100);
  }
  if (year < 0) {
    *p++ = '-';
    year = -year;
  }
  return putDigits(p, year, 4);
}

// The wall-clock fields of `secs` at `off`, with the seconds of the day.
struct Wall {
  Civil date;
  int64_t secOfDay;
};

Wall wallOf(int64_t secs, int32_t off) {
  const int64_t local = secs + off;
  const int64_t days = floorDiv(local, kSecondsPerDay);
  return {civilFromDays(days - kUnixEpochDays), local - days * kSecondsPerDay};
}

char* putDate(char* p, const Civil& c) {
  p = putYear(p, c.year);
  *p++ = '-';
  p = putTwo(p, c.month);
  *p++ = '-';
  return putTwo(p, c.day);
}

// The text of a day, "YYYY-MM-DD" (or with a longer or signed year), for the days since
// 1970-01-01 in `day`.
struct DayText {
  int64_t day = INT64_MIN;
  std::size_t len = 0;
  char text[27];  // a sign, 20 digits of year, "-MM-DD"
};

// The calendar takes more work than the rest of a date-time's text, and the date-times of one
// answer fall on few days (a listing's valid_from and created_at days): each thread remembers
// the text of the last few.
const DayText& dayText(int64_t days) {
  thread_local std::array<DayText, 4> cache;
  DayText& d = cache[static_cast<uint64_t>(days) % cache.size()];
  if (d.day != days) {
    d.len =
        static_cast<std::size_t>(putDate(d.text, civilFromDays(days - kUnixEpochDays)) - d.text);
    d.day = days;
  }
  return d;
}

// Room for the longest date-time text: a signed 20-digit year, "-MM-DDThh:mm:ss.nnnnnnnnn",
// and an offset of up to 596,523 hours (the most an int32 of seconds holds) with its minutes.
constexpr std::size_t kMaxRFC3339 = 21 + 25 + 11;

// A strict reader of fixed-width fields. Each failure names the text as a whole and the
// problem; `rest` is what was left unread where reading stopped.
class Reader {
 public:
  explicit Reader(std::string_view input) : text(input) {}

  bool done() const { return pos == text.size(); }

  // Reads exactly `width` decimal digits.
  bool digits(int width, int& value) {
    if (text.size() - pos < static_cast<size_t>(width)) return false;
    int v = 0;
    for (int i = 0; i < width; ++i) {
      const char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    value = v;
    pos += width;
    return true;
  }

  bool literal(char c) {
    if (pos == text.size() || text[pos] != c) return false;
    ++pos;
    return true;
  }

  char peek() const { return pos < text.size() ? text[pos] : '\0'; }

  // Reads the digits of a fraction of a second after its point; returns their count. Digits
  // beyond the ninth are below the resolution of a DateTime and are dropped, not rounded.
  int fraction(int32_t& nanos) {
    int n = 0;
    int64_t v = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (n < 9) v = v * 10 + (text[pos] - '0');
      ++n;
      ++pos;
    }
    for (int i = n; i < 9; ++i) v *= 10;
    nanos = static_cast<int32_t>(v);
    return n;
  }

  Error fail(std::string_view problem) const {
    std::string msg = "parsing time ";
    msg.append(Quote(text)).append(": ").append(problem);
    return Error::New(std::move(msg));
  }

  Error cannotParse(std::string_view what) const {
    std::string problem = "cannot parse ";
    problem.append(Quote(text.substr(pos))).append(" as ").append(what);
    return fail(problem);
  }

  Error extraText() const {
    std::string problem = "extra text: ";
    problem.append(Quote(text.substr(pos)));
    return fail(problem);
  }

 private:
  std::string_view text;
  size_t pos = 0;
};

// Reads YYYY-MM-DD, checking that the day exists.
Error readDate(Reader& r, int& year, int& month, int& day) {
  if (!r.digits(4, year)) return r.cannotParse("four-digit year");
  if (!r.literal('-')) return r.cannotParse("\"-\"");
  if (!r.digits(2, month)) return r.cannotParse("two-digit month");
  if (month < 1 || month > 12) return r.fail("month out of range");
  if (!r.literal('-')) return r.cannotParse("\"-\"");
  if (!r.digits(2, day)) return r.cannotParse("two-digit day");
  if (day < 1 || day > daysIn(year, month)) return r.fail("day out of range");
  return {};
}

}  // namespace

DateTime DateTime::FromCivil(int year, int month, int day, int hour, int minute, int second,
                             int32_t nanos, int32_t offsetSeconds) {
  DateTime t;
  t.secs = (daysFromCivil(year, month, day) + kUnixEpochDays) * kSecondsPerDay +
           int64_t{hour} * 3600 + int64_t{minute} * 60 + second - offsetSeconds;
  t.nsec = nanos;
  t.off = offsetSeconds;
  return t;
}

DateTime DateTime::FromUnixNanos(int64_t nanos, int32_t offsetSeconds) {
  DateTime t;
  const int64_t s = floorDiv(nanos, 1'000'000'000);
  t.secs = s + kUnixEpochDays * kSecondsPerDay;
  t.nsec = static_cast<int32_t>(nanos - s * 1'000'000'000);
  t.off = offsetSeconds;
  return t;
}

void DateTime::AppendRFC3339(std::string& out) const {
  const int64_t local = secs + off;
  const int64_t days = floorDiv(local, kSecondsPerDay);
  const int64_t secOfDay = local - days * kSecondsPerDay;
  const DayText& date = dayText(days);
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + kMaxRFC3339, [&](char* buf, std::size_t) {
    char* p = buf + at;
    if (date.len == 10) {
      std::memcpy(p, date.text, 10);
    } else {
      std::memcpy(p, date.text, date.len);
    }
    p += date.len;
    *p++ = 'T';
    p = putTwo(p, secOfDay / 3600);
    *p++ = ':';
    p = putTwo(p, secOfDay / 60 % 60);
    *p++ = ':';
    p = putTwo(p, secOfDay % 60);
    if (nsec != 0) {
      // All nine digits, then back over the trailing zeros (there is a non-zero digit).
      *p++ = '.';
      p = putTwo(p, nsec / 10'000'000);
      p = putTwo(p, nsec / 100'000 % 100);
      p = putTwo(p, nsec / 1'000 % 100);
      p = putTwo(p, nsec / 10 % 100);
      *p++ = static_cast<char>('0' + nsec % 10);
      while (p[-1] == '0') --p;
    }
    if (off == 0) {
      *p++ = 'Z';
    } else {
      // Seconds of an offset have no place in the text; they are dropped.
      const int64_t abs = std::llabs(int64_t{off});
      *p++ = off < 0 ? '-' : '+';
      p = putDigits(p, abs / 3600, 2);
      *p++ = ':';
      p = putTwo(p, abs / 60 % 60);
    }
    return static_cast<std::size_t>(p - buf);
  });
}

std::string DateTime::RFC3339() const {
  std::string out;
  out.reserve(35);
  AppendRFC3339(out);
  return out;
}

std::string DateTime::DateOnly() const {
  char buf[kMaxRFC3339];
  return std::string(buf, putDate(buf, wallOf(secs, off).date));
}

std::expected<DateTime, Error> ParseRFC3339(std::string_view text) {
  Reader r(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (Error err = readDate(r, year, month, day); !err.ok()) return std::unexpected(err);
  if (!r.literal('T')) return std::unexpected(r.cannotParse("\"T\""));
  if (!r.digits(2, hour)) return std::unexpected(r.cannotParse("two-digit hour"));
  if (hour > 23) return std::unexpected(r.fail("hour out of range"));
  if (!r.literal(':')) return std::unexpected(r.cannotParse("\":\""));
  if (!r.digits(2, minute)) return std::unexpected(r.cannotParse("two-digit minute"));
  if (minute > 59) return std::unexpected(r.fail("minute out of range"));
  if (!r.literal(':')) return std::unexpected(r.cannotParse("\":\""));
  if (!r.digits(2, second)) return std::unexpected(r.cannotParse("two-digit second"));
  if (second > 59) return std::unexpected(r.fail("second out of range"));

  int32_t nanos = 0;
  if (r.literal('.')) {
    const int n = r.fraction(nanos);
    if (n == 0) return std::unexpected(r.cannotParse("fraction of a second"));
  }

  int32_t offset = 0;
  if (!r.literal('Z')) {
    const char sign = r.peek();
    if (sign != '+' && sign != '-') return std::unexpected(r.cannotParse("\"Z\" or UTC offset"));
    r.literal(sign);
    int oh = 0, om = 0;
    if (!r.digits(2, oh)) return std::unexpected(r.cannotParse("two-digit offset hour"));
    if (oh > 23) return std::unexpected(r.fail("offset hour out of range"));
    if (!r.literal(':')) return std::unexpected(r.cannotParse("\":\""));
    if (!r.digits(2, om)) return std::unexpected(r.cannotParse("two-digit offset minute"));
    if (om > 59) return std::unexpected(r.fail("offset minute out of range"));
    offset = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
  }
  if (!r.done()) return std::unexpected(r.extraText());
  return DateTime::FromCivil(year, month, day, hour, minute, second, nanos, offset);
}

std::expected<DateTime, Error> ParseDateOnly(std::string_view text) {
  Reader r(text);
  int year = 0, month = 0, day = 0;
  if (Error err = readDate(r, year, month, day); !err.ok()) return std::unexpected(err);
  if (!r.done()) return std::unexpected(r.extraText());
  return DateTime::FromCivil(year, month, day);
}

DateTime FarFuture() { return DateTime::FromCivil(9999, 12, 31); }

DateTime TodayUTC(const DateTime& now) {
  // Every day has 86400 seconds here, so cutting the count down to whole days gives the
  // midnight that begins the UTC day.
  const Civil c = civilFromDays(floorDiv(now.seconds(), kSecondsPerDay) - kUnixEpochDays);
  return DateTime::FromCivil(static_cast<int>(c.year), c.month, c.day);
}

DateTime WallClock() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  int32_t offset = 0;
  if (localtime_r(&ts.tv_sec, &local) != nullptr) offset = static_cast<int32_t>(local.tm_gmtoff);
  return DateTime::FromUnixNanos(int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec, offset);
}

}  // namespace tarvex::platform
