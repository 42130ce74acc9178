// PNG images in and out (libspng): 8 bits per channel, packed rows.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace core {

// The pixel layouts an image is encoded from and decoded to; the value is the bytes per pixel.
enum class PngLayout { Gray8 = 1, Rgb8 = 3, Rgba8 = 4 };

inline int bytesPerPixel(PngLayout l) {
  return static_cast<int>(l);
}

// A decoded image: Height rows of Width * bytesPerPixel(Layout) bytes; alpha is straight.
struct PngImage {
  int Width = 0;
  int Height = 0;
  PngLayout Layout = PngLayout::Rgba8;
  std::vector<uint8_t> Pixels;
};

// What decodePng hands out: always RGBA, or the narrowest layout that holds the file's pixels
// without loss (grey for grey files, RGB for opaque colour ones, RGBA otherwise).
enum class PngDecodeTo { Rgba8, Narrowest };

// Bounds on what a damaged or hostile file can make the decoder allocate; checked against the
// header before anything is allocated for the image.
struct PngLimits {
  int MaxSide = 16384;
  int64_t MaxPixels = 40'000'000;  // an 8K frame is 33 million
};

// Encodes packed rows in `layout`. Errors: "png: <reason>".
Result<std::string> encodePng(std::span<const uint8_t> pixels, int width, int height,
                              PngLayout layout);

// Decodes a whole PNG file. Errors: "png: <reason>" ("png: image of WxH pixels is too large").
Result<PngImage> decodePng(std::string_view png, PngDecodeTo to = PngDecodeTo::Rgba8,
                           const PngLimits& limits = {});

}  // namespace core
