#include "screenmask/detect.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>

#include "screenmask/components.h"
#include "screenmask/geometry.h"

namespace screenmask {

const core::Error& ErrNothingFlipped() {
  static const core::Error e =
      core::sentinel("no screen visible: nothing changed between the two frames");
  return e;
}

const core::Error& ErrOverexposed() {
  static const core::Error e = core::sentinel(
      "overexposed: the camera clips the painted screen to white in both frames \u2014 set the "
      "camera to manual exposure and lower the ISO/gain");
  return e;
}

namespace {

constexpr double overexposedFraction = 0.03;
constexpr int histBins = 766;  // differences 0 .. 765
// One cell per pixel: the colour difference in the low bits, the washed flag on top.
constexpr uint16_t washedBit = 0x8000;
constexpr uint16_t diffBits = 0x03ff;

using Histogram = std::array<uint64_t, histBins>;

// The frame's row y as bytes of premultiplied R, G, B (and maybe A), bpp bytes apart: the
// buffer's own bytes when they already are, else converted into buf (4 bytes a pixel).
const uint8_t* rgbRow(const Frame& f, int y, uint8_t* buf, int& bpp) {
  const uint8_t* p = f.data + static_cast<ptrdiff_t>(y) * f.stride;
  const int w = f.width;
  switch (f.format) {
    case PixelFormat::Rgb8:
      bpp = 3;
      return p;
    case PixelFormat::Rgba8Premultiplied:
      bpp = 4;
      return p;
    case PixelFormat::Rgba8: {
      bpp = 4;
      uint8_t all = 255;
      for (int x = 0; x < w; ++x) all &= p[4 * x + 3];
      if (all == 255) return p;  // opaque: premultiplying changes nothing
      for (int x = 0; x < w; ++x) {
        uint8_t a = p[4 * x + 3];
        buf[4 * x] = premultiply(p[4 * x], a);
        buf[4 * x + 1] = premultiply(p[4 * x + 1], a);
        buf[4 * x + 2] = premultiply(p[4 * x + 2], a);
        buf[4 * x + 3] = a;
      }
      return buf;
    }
    case PixelFormat::Bgra8:
      bpp = 4;
      for (int x = 0; x < w; ++x) {
        uint8_t a = p[4 * x + 3];
        buf[4 * x] = premultiply(p[4 * x + 2], a);
        buf[4 * x + 1] = premultiply(p[4 * x + 1], a);
        buf[4 * x + 2] = premultiply(p[4 * x], a);
        buf[4 * x + 3] = a;
      }
      return buf;
    case PixelFormat::Gray8:
      bpp = 4;
      for (int x = 0; x < w; ++x) {
        buf[4 * x] = buf[4 * x + 1] = buf[4 * x + 2] = p[x];
        buf[4 * x + 3] = 255;
      }
      return buf;
  }
  bpp = 4;
  return p;
}

// Difference |Ra - Rb| + |Ga - Gb| + |Ba - Bb| and the washed flag (all six channels at or
// above washLevel) of one row.
template <int BA, int BB>
void compareRow(const uint8_t* __restrict pa, const uint8_t* __restrict pb, int w,
                uint16_t* __restrict out) {
  for (int x = 0; x < w; ++x) {
    int ra = pa[BA * x], ga = pa[BA * x + 1], ba = pa[BA * x + 2];
    int rb = pb[BB * x], gb = pb[BB * x + 1], bb = pb[BB * x + 2];
    int d = std::abs(ra - rb) + std::abs(ga - gb) + std::abs(ba - bb);
    int lo = std::min(std::min(std::min(ra, ga), std::min(ba, rb)), std::min(gb, bb));
    out[x] = static_cast<uint16_t>(d | (lo >= washLevel ? washedBit : 0));
  }
}

// Fills cells and counts, for the adaptive threshold, the pixels whose difference is above
// floor; returns the number of washed pixels.
uint64_t compare(const Frame& a, const Frame& b, uint16_t* cells, int floor, Histogram& hist) {
  const int w = a.width, h = a.height;
  if (w == 0 || h == 0) return 0;
  std::unique_ptr<uint8_t[]> bufA, bufB;
  bufA = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(w) * 4);
  bufB = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(w) * 4);
  uint64_t washed = 0;
  for (int y = 0; y < h; ++y) {
    int bppA = 4, bppB = 4;
    const uint8_t* ra = rgbRow(a, y, bufA.get(), bppA);
    const uint8_t* rb = rgbRow(b, y, bufB.get(), bppB);
    uint16_t* out = cells + static_cast<size_t>(y) * w;
    if (bppA == 4 && bppB == 4)
      compareRow<4, 4>(ra, rb, w, out);
    else if (bppA == 4)
      compareRow<4, 3>(ra, rb, w, out);
    else if (bppB == 4)
      compareRow<3, 4>(ra, rb, w, out);
    else
      compareRow<3, 3>(ra, rb, w, out);
    uint32_t rowWashed = 0;
    for (int x = 0; x < w; ++x) {
      int d = out[x] & diffBits;
      rowWashed += out[x] >> 15;
      if (d > floor) ++hist[d];
    }
    washed += rowWashed;
  }
  return washed;
}

// The larger of floor and half the 75th percentile of the differences above floor.
int adaptiveThreshold(const Histogram& hist, int floor) {
  uint64_t n = 0;
  for (uint64_t c : hist) n += c;
  if (n == 0) return floor;
  uint64_t running = 0;
  int p75 = 0;
  for (int v = 0; v < histBins; ++v) {
    running += hist[v];
    if (4 * running >= 3 * n) {
      p75 = v;
      break;
    }
  }
  return std::max(floor, p75 / 2);
}

}  // namespace

core::Result<Detection> detect(const Frame& a, const Frame& b, const Options& options) {
  if (auto s = a.check(); !s) return core::fail(s.error());
  if (auto s = b.check(); !s) return core::fail(s.error());
  const int w = a.width, h = a.height;
  if (b.width != w || b.height != h)
    return core::failf("frames differ in size: {}x{} vs {}x{}", w, h, b.width, b.height);
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  // Component sizes and labels are 32-bit.
  if (n >= std::numeric_limits<uint32_t>::max())
    return core::failf("frames too large: {}x{}", w, h);

  const int threshold = options.threshold > 0 ? options.threshold : defaultThreshold;
  const int margin = options.margin > 0 ? options.margin : defaultMargin;
  // NaN is no fraction at all: it takes the default as well.
  const double minFraction = options.minFraction > 0 ? options.minFraction : defaultMinFraction;

  auto cells = std::make_unique_for_overwrite<uint16_t[]>(n);
  Histogram hist{};
  const uint64_t washed = compare(a, b, cells.get(), threshold, hist);

  Labeller labeller;
  const auto limit = static_cast<uint64_t>(overexposedFraction * static_cast<double>(n));
  // No washed part can be larger than all washed pixels together.
  if (washed > limit) {
    labeller.label(
        cells.get(), w, h,
        [](uint16_t& c) {
          if (!(c & washedBit)) return false;
          c &= diffBits;
          return true;
        },
        false);
    if (labeller.largest() > limit) return core::fail(ErrOverexposed());
  }

  const int cut = adaptiveThreshold(hist, threshold);
  int64_t flipped = 0;
  for (int v = cut + 1; v < histBins; ++v) flipped += static_cast<int64_t>(hist[v]);
  if (flipped == 0) return core::fail(ErrNothingFlipped());

  labeller.label(
      cells.get(), w, h,
      [cut](uint16_t& c) {
        if ((c & diffBits) <= cut) return false;
        c = 0;
        return true;
      },
      true);

  // Keep the parts of at least trunc(largest * minFraction) pixels, compared as reals so that
  // no fraction can overflow an integer.
  const double keepFrom = std::trunc(static_cast<double>(labeller.largest()) * minFraction);
  std::vector<int32_t> left(h, std::numeric_limits<int32_t>::max()), right(h, -1);
  const auto& sizes = labeller.sizes();
  for (const Span& s : labeller.spans()) {
    if (static_cast<double>(sizes[s.label - 1]) < keepFrom) continue;
    left[s.y] = std::min(left[s.y], s.x0);
    right[s.y] = std::max(right[s.y], s.x1);
  }
  std::vector<Point> pts;
  for (int y = 0; y < h; ++y) {
    if (right[y] < 0) continue;
    pts.push_back({left[y], y});
    if (right[y] != left[y]) pts.push_back({right[y], y});
  }
  cells.reset();

  Detection d;
  d.mask = Mask(w, h);
  fillPolygon(d.mask, convexHull(std::move(pts)));
  dilate(d.mask, margin);

  uint64_t white = 0;
  int minX = w, minY = h, maxX = -1, maxY = -1;
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = d.mask.pix.data() + static_cast<size_t>(y) * w;
    int first = -1, last = -1;
    uint32_t rowWhite = 0;
    for (int x = 0; x < w; ++x) rowWhite += row[x] >> 7;
    if (rowWhite == 0) continue;
    for (first = 0; row[first] == 0; ++first) {
    }
    for (last = w - 1; row[last] == 0; --last) {
    }
    white += rowWhite;
    minX = std::min(minX, first);
    maxX = std::max(maxX, last);
    minY = std::min(minY, y);
    maxY = y;
  }
  d.stats.flipped = flipped;
  d.stats.coverage = static_cast<double>(white) / static_cast<double>(n);
  if (white > 0) d.stats.bounds = Rect{minX, minY, maxX + 1, maxY + 1};
  return d;
}

}  // namespace screenmask
