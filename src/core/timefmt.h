// Wall-clock times and their RFC 3339 text form.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

#include "core/error.h"

namespace core {

using TimePoint = std::chrono::system_clock::time_point;

// The zero time: "no time set". Written as 0001-01-01T00:00:00Z.
inline constexpr TimePoint kZeroTime = TimePoint::min();
inline bool isZero(TimePoint t) {
  return t == kZeroTime;
}

// RFC 3339 in the local zone ("2023-06-01T20:15:03.5+02:00", "Z" when the offset is zero), the
// fractional second only when non-zero, up to nine digits with trailing zeros dropped.
std::string formatRFC3339(TimePoint t);
// Same, always in UTC with "Z".
std::string formatRFC3339UTC(TimePoint t);
// RFC 3339 with exactly three fractional digits in the local zone (log lines).
std::string formatRFC3339Millis(TimePoint t);
// Parses RFC 3339 (offset or Z, optional fraction). 0001-01-01T00:00:00Z gives kZeroTime.
Result<TimePoint> parseRFC3339(std::string_view s);

// The calendar reading of a moment, in UTC or in the local zone, with the local zone's offset
// from UTC in seconds (east positive) at that moment; ok is false when the system cannot read
// the moment (outside its calendar's range).
struct Calendar {
  std::tm tm{};
  long offsetSeconds = 0;
  bool ok = true;
};
Calendar utcCalendar(std::time_t t);
Calendar localCalendar(std::time_t t);

// Unix epoch nanoseconds/milliseconds helpers.
inline TimePoint fromUnixMillis(int64_t ms) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::milliseconds(ms)));
}

}  // namespace core
