// Screenshots as the detection reads them.
#pragma once

#include <cstdint>
#include <vector>

#include "core/png.h"
#include "screenmask/frame.h"

namespace calibration {

// A decoded screenshot. Pixels are packed rows in Format: Gray8 for grey PNGs, Rgb8 for opaque
// colour ones, Rgba8 (straight alpha) for everything else.
struct Image {
  int Width = 0;
  int Height = 0;
  screenmask::PixelFormat Format = screenmask::PixelFormat::Rgba8;
  std::vector<uint8_t> Pixels;
  screenmask::Frame frame() const;
};

// The decoded PNG in the pixel format of the same layout; the pixels are moved, not copied.
Image fromPng(core::PngImage img);

}  // namespace calibration
