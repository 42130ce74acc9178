// Finding a display in a camera's picture from two frames taken while the display showed two
// very different solid colours (green, then magenta).
#pragma once

#include "core/error.h"
#include "screenmask/frame.h"

namespace screenmask {

inline constexpr int defaultThreshold = 120;
inline constexpr int defaultMargin = 6;
inline constexpr double defaultMinFraction = 0.2;
// A channel at or above this value counts as clipped to white.
inline constexpr int washLevel = 200;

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

// "no screen visible: nothing changed between the two frames"
const core::Error& ErrNothingFlipped();
// "overexposed: the camera clips the painted screen to white in both frames — set the camera
// to manual exposure and lower the ISO/gain"
const core::Error& ErrOverexposed();

// The mask of the display that changed between frame a (first colour) and frame b (second
// colour): the changed pixels' large parts, made convex, filled and widened by the margin.
// Fails with "frames differ in size: WxH vs WxH", ErrOverexposed or ErrNothingFlipped.
// Pure computation; safe to call from any thread.
core::Result<Detection> detect(const Frame& a, const Frame& b, const Options& options = {});

}  // namespace screenmask
