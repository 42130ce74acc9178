// Screenshots as OBS sends them (PNG), decoded with bounds on what a hostile peer can make the
// client allocate.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "core/png.h"

namespace obsclient {

// Screenshots larger than this are refused before they are decoded (an 8K frame is 33 million).
inline constexpr int64_t kMaxScreenshotPixels = 40'000'000;
inline constexpr int kMaxScreenshotSide = 16384;

// Decodes a PNG into its narrowest layout: Gray8 for grey PNGs, Rgb8 for opaque colour ones,
// Rgba8 (straight alpha) for everything else. Images wider or taller than kMaxScreenshotSide or
// with more than kMaxScreenshotPixels pixels are refused from their header, before anything is
// allocated for them. Errors: "png: <reason>".
core::Result<core::PngImage> decodeScreenshot(std::string_view png);

}  // namespace obsclient
