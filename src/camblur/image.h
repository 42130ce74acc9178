// Screenshots as OBS sends them (PNG) and as the detection reads them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "screenmask/frame.h"

namespace camblur {

// Screenshots larger than this are refused before they are decoded (an 8K frame is 33 million).
inline constexpr int64_t kMaxScreenshotPixels = 40'000'000;
inline constexpr int kMaxScreenshotSide = 16384;

// A decoded screenshot. Pixels are packed rows in Format: Gray8 for grey PNGs, Rgb8 for opaque
// colour ones, Rgba8 (straight alpha) for everything else.
struct Image {
  int Width = 0;
  int Height = 0;
  screenmask::PixelFormat Format = screenmask::PixelFormat::Rgba8;
  std::vector<uint8_t> Pixels;
  screenmask::Frame frame() const;
};

// Decodes a PNG. Images wider or taller than kMaxScreenshotSide or with more than
// kMaxScreenshotPixels pixels are refused from their header, before anything is allocated for them.
// Errors: "png: <reason>".
core::Result<Image> decodePNG(std::string_view png);

}  // namespace camblur
