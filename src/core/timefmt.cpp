#include "core/timefmt.h"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

namespace core {

namespace {

std::string fraction(int64_t nanos, bool fixedMillis) {
  if (fixedMillis) return fmt::format(".{:03}", nanos / 1000000);
  if (nanos == 0) return {};
  // Padding to nine digits keeps the leading zeros: 500000000 becomes .5 and 123 becomes
  // .000000123.
  std::string d = fmt::format("{:09}", nanos);
  while (!d.empty() && d.back() == '0') d.pop_back();
  return "." + d;
}

std::string format(TimePoint t, bool utc, bool fixedMillis) {
  if (isZero(t)) return "0001-01-01T00:00:00Z";
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  int64_t nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(time_point_cast<system_clock::duration>(secs));
  Calendar cal = utc ? utcCalendar(tt) : localCalendar(tt);
  const std::tm& tm = cal.tm;
  long off = cal.offsetSeconds;
  std::string zone;
  if (off == 0) {
    zone = "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    long a = off < 0 ? -off : off;
    zone = fmt::format("{}{:02}:{:02}", sign, a / 3600, (a / 60) % 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction(nanos, fixedMillis),
                     zone);
}

// Days from civil date (Howard Hinnant's algorithm), avoiding timegm's locale/zone handling.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year starts in March here, so January and February count to the year before and a leap day
  // falls at the very end.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 era is 4 and doe is 135080, so 584388 + 135080 - 719468 gives day 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

// The reentrant conversions are POSIX's gmtime_r/localtime_r and the C runtime's
// gmtime_s/localtime_s on Windows, whose struct tm has no zone offset.
Calendar utcCalendar(std::time_t t) {
  Calendar c;
#ifdef _WIN32
  c.ok = gmtime_s(&c.tm, &t) == 0;
#else
  c.ok = gmtime_r(&t, &c.tm) != nullptr;
#endif
  return c;
}

Calendar localCalendar(std::time_t t) {
  Calendar c;
#ifdef _WIN32
  c.ok = localtime_s(&c.tm, &t) == 0;
  std::tm copy = c.tm;
  if (c.ok) c.offsetSeconds = static_cast<long>(_mkgmtime(&copy) - t);
#else
  c.ok = localtime_r(&t, &c.tm) != nullptr;
  if (c.ok) c.offsetSeconds = c.tm.tm_gmtoff;
#endif
  return c;
}

std::string formatRFC3339(TimePoint t) {
  return format(t, false, false);
}
std::string formatRFC3339UTC(TimePoint t) {
  return format(t, true, false);
}
std::string formatRFC3339Millis(TimePoint t) {
  return format(t, false, true);
}

Result<TimePoint> parseRFC3339(std::string_view s) {
  auto bad = [&] { return failf("parsing time {}: not RFC 3339", core::quote(s)); };
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  // The length test has to come before the direct indexing; 20 characters is the shortest form,
  // with a one-letter zone.
  if (!digits(0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, M) || s[7] != '-' ||
      !digits(8, 2, D) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' ||
      !digits(14, 2, m) || s[16] != ':' || !digits(17, 2, sec))
    return bad();
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are accepted but dropped, as scale has reached 0 by then.
      if (scale > 0) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return bad();
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(pos + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  if (Y == 1 && M == 1 && D == 1 && h == 0 && m == 0 && sec == 0 && nanos == 0 && offset == 0)
    return kZeroTime;
  int64_t days = daysFromCivil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D));
  // The offset is subtracted to reach UTC: 22:15:03+02:00 less 7200 seconds is 20:15:03.
  int64_t unix = days * 86400 + h * 3600 + m * 60 + sec - offset;
  // The clock's nanosecond range covers roughly 1678 to 2262.
  if (unix < -9'000'000'000LL || unix > 9'000'000'000LL) return bad();
  using namespace std::chrono;
  return TimePoint(duration_cast<TimePoint::duration>(seconds(unix) + nanoseconds(nanos)));
}

}  // namespace core
