// DateTime: an instant with nanosecond resolution together with the UTC offset it carries.
//
// Comparisons look at the instant only; formatting writes the value in its own offset.
// The instant is counted from 0001-01-01T00:00:00Z, so every day of the years 0000 to 9999
// is reachable (the calendar arithmetic works on days, never on a nanosecond count).
//
//   auto t = ParseRFC3339("2024-03-01T10:00:00.5+02:00");   // offset +02:00 kept
//   t->RFC3339();                                           // "2024-03-01T10:00:00.5+02:00"
//   ParseDateOnly("2024-02-29")->RFC3339();                 // "2024-02-29T00:00:00Z"
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/base/errors.h"

namespace tarvex::platform {

class DateTime {
 public:
  // The zero instant, 0001-01-01T00:00:00Z: the value of a date-time that was never set.
  constexpr DateTime() = default;

  // DateTime::FromCivil()
  // The instant written as the given wall-clock fields at `offsetSeconds` east of UTC.
  // REQUIRES: the fields name an existing day and time (callers validate first).
  static DateTime FromCivil(int year, int month, int day, int hour = 0, int minute = 0,
                            int second = 0, int32_t nanos = 0, int32_t offsetSeconds = 0);

  // DateTime::FromUnixNanos()
  // The instant `nanos` nanoseconds after 1970-01-01T00:00:00Z, at `offsetSeconds`.
  static DateTime FromUnixNanos(int64_t nanos, int32_t offsetSeconds = 0);

  // Seconds since 0001-01-01T00:00:00Z (the instant, independent of the offset).
  int64_t seconds() const { return secs; }
  // Nanoseconds within the second, 0..999,999,999.
  int32_t nanos() const { return nsec; }
  // Offset east of UTC in seconds.
  int32_t offset() const { return off; }

  // True for the zero instant, whatever the offset it is written with.
  bool IsZero() const { return secs == 0 && nsec == 0; }

  bool Before(const DateTime& o) const {
    return secs < o.secs || (secs == o.secs && nsec < o.nsec);
  }
  bool After(const DateTime& o) const { return o.Before(*this); }
  bool Equal(const DateTime& o) const { return secs == o.secs && nsec == o.nsec; }

  // The same instant at offset zero.
  DateTime UTC() const { return In(0); }
  // The same instant at `offsetSeconds`.
  DateTime In(int32_t offsetSeconds) const {
    DateTime d = *this;
    d.off = offsetSeconds;
    return d;
  }

  // RFC 3339 in the value's own offset: fraction only when non-zero, nine digits with the
  // trailing zeros removed; "Z" for offset zero, else ±hh:mm.
  std::string RFC3339() const;
  void AppendRFC3339(std::string& out) const;

  // YYYY-MM-DD of the value's own offset.
  std::string DateOnly() const;

  // Identity of fields, not just of instants (for tests and round trips).
  friend bool operator==(const DateTime&, const DateTime&) = default;

 private:
  int64_t secs = 0;
  int32_t nsec = 0;
  int32_t off = 0;
};

// ParseRFC3339()
// Reads YYYY-MM-DDThh:mm:ss[.f+](Z|±hh:mm) strictly (upper-case T and Z; seconds 00..59;
// days that exist; years 0000..9999). A fraction may have any number of digits; those past
// the ninth are dropped. The offset written is kept. Errors name the input and
// the problem, e.g. `parsing time "2023-02-29T00:00:00Z": day out of range`.
[[nodiscard]] std::expected<DateTime, Error> ParseRFC3339(std::string_view text);

// ParseDateOnly()
// Reads exactly YYYY-MM-DD as 00:00:00 UTC of that day, nothing before or after.
[[nodiscard]] std::expected<DateTime, Error> ParseDateOnly(std::string_view text);

// The end of every open validity range: 9999-12-31T00:00:00Z.
DateTime FarFuture();

// TodayUTC()
// `now` converted to offset zero and cut down to a whole multiple of 24 hours counted from
// the zero instant: 00:00:00 UTC of `now`'s UTC day.
DateTime TodayUTC(const DateTime& now);

// WallClock()
// The current instant, at the offset of the process's local time zone.
DateTime WallClock();

}  // namespace tarvex::platform
