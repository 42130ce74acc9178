/*
 * Draws the icon as raw RGBA pixels and packs them into a PNG in memory. Every dimension is a
 * fraction of the requested size, so one routine serves all sizes, and the state changes only the
 * colour of the dot. The PNG step runs the drawing first and hands its buffer to libspng, which
 * takes width and height separately and must agree with it on the four-byte pixel layout.
 */
#include "platform/icons.h"

#include <algorithm>
#include <cmath>

#include <spng.h>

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
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  if (ctx == nullptr) return core::fail("icon: no png encoder");
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(size);
  ihdr.height = static_cast<uint32_t>(size);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx, &ihdr);
  int rc = spng_encode_image(ctx, px.data(), px.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  if (rc != 0) {
    spng_ctx_free(ctx);
    return core::failf("icon: png: {}", spng_strerror(rc));
  }
  size_t len = 0;
  int err = 0;
  void* buf = spng_get_png_buffer(ctx, &len, &err);
  // The finished buffer belongs to the caller once fetched, so it outlives the context and has to
  // be released with free after the copy.
  spng_ctx_free(ctx);
  if (buf == nullptr) return core::failf("icon: png: {}", spng_strerror(err));
  std::string out(static_cast<const char*>(buf), len);
  free(buf);
  return out;
}

}  // namespace platform
