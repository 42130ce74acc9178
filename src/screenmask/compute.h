// The detection as a plain computation with an outcome code; detect() (detect.h) is the entry
// point with error values. Kept apart so that it builds without them.
#pragma once

#include "screenmask/frame.h"

namespace screenmask {

inline constexpr int kDefaultThreshold = 120;
inline constexpr int kDefaultMargin = 6;
inline constexpr double kDefaultMinFraction = 0.2;
// A channel at or above this value counts as clipped to white.
inline constexpr int kWashLevel = 200;

// Tuning; a field at 0 (or below, or not a number) takes its default.
struct Options {
  int threshold = 0;       // lowest colour difference that can count as change
  int margin = 0;          // widening of the mask in pixels
  double minFraction = 0;  // smallest part kept, as a fraction of the largest changed part
};

struct Stats {
  int64_t flipped = 0;  // pixels whose difference exceeded the final threshold
  double coverage = 0;  // fraction of the frame that is white in the mask, 0 to 1
  Rect bounds;          // smallest rectangle holding every white mask pixel; empty when none
};

struct Detection {
  Mask mask;  // 255 over the display, 0 elsewhere; the frames' size
  Stats stats;
};

enum class Outcome { Ok, UnreadableFrame, SizeMismatch, TooLarge, Overexposed, NothingFlipped };

// Fills out and returns ok, or returns why there is no mask (out is then left as it was).
Outcome computeMask(const Frame& a, const Frame& b, const Options& options, Detection& out);

}  // namespace screenmask
