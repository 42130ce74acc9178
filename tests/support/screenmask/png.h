// PNG output of frames and masks, for looking at what the tests and benchmarks feed in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "screenmask/frame.h"

namespace screenmask::testsupport {

// Encodes packed 8-bit pixels: channels 1 (grey), 3 (RGB) or 4 (RGBA).
core::Result<std::string> encodePng(const uint8_t* pix, int width, int height, int channels);

// Writes the frame (read as RGBA) or the mask as a PNG file, creating its folder.
core::Status writePng(const std::string& path, const Frame& frame);
core::Status writePng(const std::string& path, const Mask& mask);

}  // namespace screenmask::testsupport
