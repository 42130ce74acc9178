#include "scribe/audio.h"

#include <gtest/gtest.h>

namespace scribe {
namespace {

using namespace std::chrono_literals;

// Chunks keep to audio time while the stream's timing agrees within a second, and follow it
// when it runs away: a stall the stream did not report would otherwise date everything after
// it too early.
TEST(CaptureClock, FollowsTheStreamOnlyWhenTheyPart) {
  const core::TimePoint t0 = std::chrono::system_clock::now();
  CaptureClock clock;
  EXPECT_FALSE(clock.started());
  clock.observe(16000, t0 + 500ms);  // half a second in when first heard of
  EXPECT_TRUE(clock.started());
  EXPECT_EQ(clock.at(0), t0);
  EXPECT_EQ(clock.at(8000), t0 + 250ms);

  struct Step {
    const char* name;
    int64_t position;
    std::chrono::milliseconds late;   // how far the stream's time is after audio time
    std::chrono::milliseconds shift;  // where byte 0 is afterwards, after t0
  } steps[] = {
      {"jitter", 32000, 40ms, 0ms},
      {"just within", 64000, 1000ms, 0ms},
      {"early within", 96000, -900ms, 0ms},
      {"a stall of three seconds", 128000, 3000ms, 3000ms},
      {"agrees again", 160000, 3100ms, 3000ms},
      {"back by a second and a half", 192000, 1500ms, 1500ms},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    clock.observe(s.position, t0 + std::chrono::milliseconds(s.position / 32) + s.late);
    EXPECT_EQ(clock.at(0), t0 + s.shift);
  }
}

}  // namespace
}  // namespace scribe
