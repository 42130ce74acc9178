// PNG output of frames and masks, for looking at what the tests and benchmarks feed in.
#pragma once

#include <string>

#include "core/error.h"
#include "screenmask/frame.h"

namespace screenmask::testsupport {

// Writes the frame (read as RGBA) or the mask as a PNG file, creating its folder.
core::Status writePng(const std::string& path, const Frame& frame);
core::Status writePng(const std::string& path, const Mask& mask);

}  // namespace screenmask::testsupport
