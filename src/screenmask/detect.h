// Finding a display in a camera's picture from two frames taken while the display showed two
// very different solid colours (green, then magenta).
#pragma once

#include "core/error.h"
#include "screenmask/compute.h"

namespace screenmask {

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
