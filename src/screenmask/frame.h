// Camera frames as read-only views over 8-bit pixel buffers, and the mask image produced from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace screenmask {

// Layouts a frame's bytes can have. Every layout is read as 8-bit RGBA with premultiplied alpha.
enum class PixelFormat {
  Gray8,               // one luminance byte: R = G = B = Y, opaque
  Rgb8,                // R, G, B bytes, opaque
  Rgba8,               // R, G, B, A bytes with straight alpha (what a PNG decoder hands out)
  Rgba8Premultiplied,  // R, G, B, A bytes whose colour is already multiplied by alpha
  Bgra8,               // B, G, R, A bytes with straight alpha (common for screen captures)
};

// Bytes one pixel takes in a buffer of the format.
int bytesPerPixel(PixelFormat f);

// One pixel as 8-bit premultiplied RGBA.
struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};

// A view of width x height pixels; row y starts at data + y * stride. Pixel (0, 0) is the view's
// own origin, so a view into part of a larger buffer (sub()) is read from its own top-left corner.
// The view does not own the bytes.
struct Frame {
  const uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  ptrdiff_t stride = 0;  // bytes from one row to the next
  PixelFormat format = PixelFormat::Rgba8;

  // A tightly packed buffer (stride = width * bytesPerPixel).
  static Frame packed(const uint8_t* data, int width, int height, PixelFormat format);

  // The pixel at (x, y), 0 <= x < width, 0 <= y < height.
  Rgba at(int x, int y) const;
  // The part of this view with its top-left corner at (x, y), clipped to this view.
  Frame sub(int x, int y, int w, int h) const;
  // False when the view cannot be read: negative sizes, no data for a non-empty view, or rows
  // that overlap (a stride shorter than a row).
  bool readable() const;
};

// Straight alpha to premultiplied, rounding as 16-bit premultiplication followed by taking the
// high byte does: ((c * 0x101 * a) / 0xff) >> 8.
inline uint8_t premultiply(uint8_t c, uint8_t a) {
  return static_cast<uint8_t>(((uint32_t{c} * 0x101u * a) / 0xffu) >> 8);
}

// An axis-aligned rectangle: minimum inclusive, maximum exclusive. Empty when it holds no pixel.
struct Rect {
  int minX = 0, minY = 0, maxX = 0, maxY = 0;
  bool empty() const { return minX >= maxX || minY >= maxY; }
  int width() const { return maxX - minX; }
  int height() const { return maxY - minY; }
  bool operator==(const Rect&) const = default;
};

// An 8-bit grey image with origin (0, 0), packed rows (stride = width).
struct Mask {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pix;

  Mask() = default;
  Mask(int w, int h) : width(w), height(h), pix(static_cast<size_t>(w) * static_cast<size_t>(h)) {}
  uint8_t at(int x, int y) const { return pix[static_cast<size_t>(y) * width + x]; }
  uint8_t& at(int x, int y) { return pix[static_cast<size_t>(y) * width + x]; }
};

}  // namespace screenmask
