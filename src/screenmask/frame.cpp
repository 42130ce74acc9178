/*
 * Reads pixels of several layouts through a pointer, a stride and a format, without copying or
 * owning bytes. bytesPerPixel supplies the step along a row everywhere, so a new layout needs its
 * size there and its channel order in at(). at() checks no bounds; callers must stay inside a
 * readable view.
 */
#include "screenmask/frame.h"

#include <algorithm>
#include <cstdlib>

namespace screenmask {

int bytesPerPixel(PixelFormat f) {
  switch (f) {
    case PixelFormat::Gray8:
      return 1;
    case PixelFormat::Rgb8:
      return 3;
    case PixelFormat::Rgba8:
    case PixelFormat::Rgba8Premultiplied:
    case PixelFormat::Bgra8:
      return 4;
  }
  return 4;
}

Frame Frame::packed(const uint8_t* data, int width, int height, PixelFormat format) {
  return Frame{data, width, height, static_cast<ptrdiff_t>(width) * bytesPerPixel(format), format};
}

Rgba Frame::at(int x, int y) const {
  const uint8_t* p =
      data + static_cast<ptrdiff_t>(y) * stride + static_cast<ptrdiff_t>(x) * bytesPerPixel(format);
  switch (format) {
    case PixelFormat::Gray8:
      return {p[0], p[0], p[0], 255};
    case PixelFormat::Rgb8:
      return {p[0], p[1], p[2], 255};
    case PixelFormat::Rgba8:
      return {premultiply(p[0], p[3]), premultiply(p[1], p[3]), premultiply(p[2], p[3]), p[3]};
    case PixelFormat::Rgba8Premultiplied:
      return {p[0], p[1], p[2], p[3]};
    case PixelFormat::Bgra8:
      return {premultiply(p[2], p[3]), premultiply(p[1], p[3]), premultiply(p[0], p[3]), p[3]};
  }
  return {};
}

Frame Frame::sub(int x, int y, int w, int h) const {
  // A corner past the edge is clamped onto it and gives an empty part: in a view 5 wide, x = 9
  // makes both x0 and x1 5. The end counts from the unclamped x, so x = -2 with w = 5 keeps 3
  // columns.
  int x0 = std::clamp(x, 0, std::max(width, 0));
  int y0 = std::clamp(y, 0, std::max(height, 0));
  // 64-bit ends so that huge sizes cannot overflow.
  int x1 = static_cast<int>(std::clamp<int64_t>(int64_t{x} + std::max(w, 0), x0, width));
  int y1 = static_cast<int>(std::clamp<int64_t>(int64_t{y} + std::max(h, 0), y0, height));
  Frame f = *this;
  f.width = x1 - x0;
  f.height = y1 - y0;
  if (data != nullptr)
    f.data = data + static_cast<ptrdiff_t>(y0) * stride +
             static_cast<ptrdiff_t>(x0) * bytesPerPixel(format);
  return f;
}

bool Frame::readable() const {
  if (width < 0 || height < 0) return false;
  if (width == 0 || height == 0) return true;
  // A single row never steps by the stride, so any stride will do; llabs admits negative strides,
  // for rows stored bottom up.
  return data != nullptr &&
         (height == 1 || std::llabs(stride) >= int64_t{width} * bytesPerPixel(format));
}

}  // namespace screenmask
