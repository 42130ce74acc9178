#include "core/timefmt.h"
#include "support/scoped_env.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace {

// Runs the body with TZ set, restoring the previous zone afterwards.
template <class F>
void inZone(const char* tz, F&& body) {
  testsupport::ScopedEnv zone("TZ", tz);
  body();
}

// Windows' C runtime reads only "NAME[+-]h[:mm][DST]" zones, and Wine's applies no summer time
// to them: a fixed zone two hours east stands in for central European summer time.
#ifdef _WIN32
constexpr const char* kCentralEurope = "CES-2";
constexpr const char* kMinusThreeThirty = "NST3:30";
#else
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char* kMinusThreeThirty = "<-0330>3:30";
#endif

TEST(Time, Rfc3339LocalOffsetFractionsAndZero) {
  using namespace std::chrono;
  auto t = core::TimePoint(seconds(1685650503)) + milliseconds(500);  // 2023-06-01T20:15:03.5Z
  inZone("UTC0", [&] {
    EXPECT_EQ(core::formatRFC3339(t), "2023-06-01T20:15:03.5Z");
    EXPECT_EQ(core::formatRFC3339(core::TimePoint(seconds(1685650503))), "2023-06-01T20:15:03Z");
  });
  inZone(kCentralEurope, [&] {
    EXPECT_EQ(core::formatRFC3339(t), "2023-06-01T22:15:03.5+02:00");
    EXPECT_EQ(core::formatRFC3339UTC(t), "2023-06-01T20:15:03.5Z");
  });
  inZone(kMinusThreeThirty, [&] {
    EXPECT_EQ(core::formatRFC3339(t + nanoseconds(123)), "2023-06-01T16:45:03.500000123-03:30");
  });
  EXPECT_EQ(core::formatRFC3339(core::kZeroTime), "0001-01-01T00:00:00Z");
}

TEST(Time, ParseRoundTripsAndRejects) {
  auto zero = core::parseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(core::isZero(*zero));
  auto a = core::parseRFC3339("2023-06-01T22:15:03.5+02:00");
  auto b = core::parseRFC3339("2023-06-01T20:15:03.500Z");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // The first three are too short; the others have month 13, a dot without digits and text after
  // the zone.
  for (const char* bad : {"", "2023-06-01", "2023-06-01T20:15:03", "2023-13-01T00:00:00Z",
                          "2023-06-01T20:15:03.Z", "2023-06-01T20:15:03Zjunk"})
    EXPECT_FALSE(core::parseRFC3339(bad)) << bad;
}

}  // namespace
