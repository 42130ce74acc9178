#include "platform/icons.h"

#include <algorithm>
#include <cmath>

#include "core/png.h"

namespace platform {

namespace {

struct Rgb {
  double r, g, b;
};

constexpr Rgb kBody{0x1c, 0x1e, 0x24};
constexpr Rgb kRim{0xf2, 0xa3, 0x1b};
constexpr Rgb kIdleDot{0x6e, 0x4f, 0x33};
constexpr Rgb kWatchDot{0x1f, 0xc8, 0xb4};

// Signed distance from (x, y) to a rounded square centred at c with half side h, corner r.
double roundedSquare(double x, double y, double c, double h, double r) {
  // The square shrunk by r on each side is measured, then r is taken off again, which rounds the
  // corners. The result is negative inside, 0 on the edge and positive outside.
  double qx = std::abs(x - c) - (h - r);
  double qy = std::abs(y - c) - (h - r);
  double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  return outside + std::min(std::max(qx, qy), 0.0) - r;
}

}  // namespace

std::vector<uint8_t> drawIcon(IconState state, int size) {
  std::vector<uint8_t> px(static_cast<size_t>(size) * size * 4, 0);
  const Rgb dot = state == IconState::Watching ? kWatchDot : kIdleDot;
  const double s = size;
  // At size 32 this gives a centre of 16, half side 15.04, corner 6.4, rim 2.24 and dot radius
  // 6.08.
  const double c = s / 2, half = s * 0.47, corner = s * 0.2, rim = s * 0.07, dotR = s * 0.19;
  constexpr int kSub = 4;  // 4 × 4 samples per pixel smooth the edges
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSub; ++sy) {
        for (int sx = 0; sx < kSub; ++sx) {
          double fx = x + (sx + 0.5) / kSub, fy = y + (sy + 0.5) / kSub;
          double d = roundedSquare(fx, fy, c, half, corner);
          if (d > 0) continue;
          // Distances from -rim up to 0 form the rim; deeper samples are body, and the dot then
          // overrides either.
          Rgb col = d > -rim ? kRim : kBody;
          if (std::hypot(fx - c, fy - c) <= dotR) col = dot;
          r += col.r, g += col.g, b += col.b, a += 1;
        }
      }
      uint8_t* p = &px[(static_cast<size_t>(y) * size + x) * 4];
      // Colour is averaged over the covered samples only, so edge pixels keep their full colour
      // and fade through alpha alone. With 8 of 16 samples covered, alpha is 127.5, rounded to
      // 128.
      if (a > 0) {
        p[0] = static_cast<uint8_t>(std::lround(r / a));
        p[1] = static_cast<uint8_t>(std::lround(g / a));
        p[2] = static_cast<uint8_t>(std::lround(b / a));
      }
      p[3] = static_cast<uint8_t>(std::lround(255.0 * a / (kSub * kSub)));
    }
  }
  return px;
}

core::Result<std::string> iconPng(IconState state, int size) {
  std::vector<uint8_t> px = drawIcon(state, size);
  auto png = core::encodePng(px, size, size, core::PngLayout::Rgba8);
  if (!png) return core::fail(core::wrapf(png.error(), "icon"));
  return png;
}

}  // namespace platform
