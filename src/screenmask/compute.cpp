#include "screenmask/compute.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "screenmask/components.h"
#include "screenmask/geometry.h"

namespace screenmask {

namespace {

constexpr double kOverexposedFraction = 0.03;
constexpr int kHistBins = 766;  // differences 0 .. 765
// One cell per pixel: the colour difference in the low bits, the washed flag on top.
constexpr uint16_t kWashedBit = 0x0400;
constexpr int kWashedShift = 10;
constexpr uint16_t kDiffBits = 0x03ff;

using Histogram = std::array<uint64_t, kHistBins>;

uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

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
// above kWashLevel) of one row.
template <int BA, int BB>
void compareRow(const uint8_t* __restrict pa, const uint8_t* __restrict pb, int w,
                uint16_t* __restrict out) {
  for (int x = 0; x < w; ++x) {
    int ra = pa[BA * x], ga = pa[BA * x + 1], ba = pa[BA * x + 2];
    int rb = pb[BB * x], gb = pb[BB * x + 1], bb = pb[BB * x + 2];
    int d = std::abs(ra - rb) + std::abs(ga - gb) + std::abs(ba - bb);
    int lo = std::min(std::min(std::min(ra, ga), std::min(ba, rb)), std::min(gb, bb));
    out[x] = static_cast<uint16_t>(d | (lo >= kWashLevel ? kWashedBit : 0));
  }
}

// compareRow<4, 4> for the common case of two 4-byte frames read in place; also returns the AND
// of each frame's alpha bytes, so that a straight-alpha row can be checked for opacity in the
// same pass.
struct AlphaAnd {
  uint8_t a = 255, b = 255;
};
AlphaAnd compareRgba(const uint8_t* __restrict pa, const uint8_t* __restrict pb, int w,
                     uint16_t* __restrict out) {
  AlphaAnd alpha;
  int x = 0;
#if defined(__SSE2__)
  const __m128i rgbMask = _mm_set1_epi32(0x00ffffff), alphaMask = _mm_set1_epi32(~0x00ffffff);
  const __m128i low = _mm_set1_epi32(0xff), wash = _mm_set1_epi8(static_cast<char>(kWashLevel));
  const __m128i ones = _mm_set1_epi32(-1), flag = _mm_set1_epi32(kWashedBit);
  __m128i andA = ones, andB = ones;
  // Per pixel (one 32-bit lane): the three byte differences summed; washed when the byte-wise
  // minimum of the frames is at least kWashLevel in R, G and B.
  auto lanes = [&](__m128i va, __m128i vb) {
    andA = _mm_and_si128(andA, va);
    andB = _mm_and_si128(andB, vb);
    __m128i ad = _mm_and_si128(_mm_or_si128(_mm_subs_epu8(va, vb), _mm_subs_epu8(vb, va)), rgbMask);
    __m128i sum = _mm_add_epi32(
        _mm_add_epi32(_mm_and_si128(ad, low), _mm_and_si128(_mm_srli_epi32(ad, 8), low)),
        _mm_srli_epi32(ad, 16));
    __m128i mn = _mm_min_epu8(va, vb);
    __m128i bright = _mm_or_si128(_mm_cmpeq_epi8(_mm_max_epu8(mn, wash), mn), alphaMask);
    return _mm_or_si128(sum, _mm_and_si128(_mm_cmpeq_epi32(bright, ones), flag));
  };
  for (; x + 8 <= w; x += 8) {
    const uint8_t* qa = pa + 4 * x;
    const uint8_t* qb = pb + 4 * x;
    __m128i lo = lanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(qa)),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(qb)));
    __m128i hi = lanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(qa + 16)),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(qb + 16)));
    // Every lane is below 2048, so the signed saturating pack keeps it.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packs_epi32(lo, hi));
  }
  alignas(16) uint8_t bytes[2][16];
  _mm_store_si128(reinterpret_cast<__m128i*>(bytes[0]), andA);
  _mm_store_si128(reinterpret_cast<__m128i*>(bytes[1]), andB);
  for (int k = 3; k < 16; k += 4) {
    alpha.a &= bytes[0][k];
    alpha.b &= bytes[1][k];
  }
#endif
  compareRow<4, 4>(pa + 4 * x, pb + 4 * x, w - x, out + x);
  for (; x < w; ++x) {
    alpha.a &= pa[4 * x + 3];
    alpha.b &= pb[4 * x + 3];
  }
  return alpha;
}

// Fills cells and counts, for the adaptive threshold, the pixels whose difference is above
// floor; returns the number of washed pixels.
uint64_t compare(const Frame& a, const Frame& b, uint16_t* cells, int floor, Histogram& total) {
  std::array<Histogram, 4> hist{};
  const int w = a.width, h = a.height;
  if (w == 0 || h == 0) return 0;
  std::unique_ptr<uint8_t[]> bufA, bufB;
  bufA = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(w) * 4);
  bufB = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(w) * 4);
  uint64_t washed = 0;
  auto rgba = [](PixelFormat f) {
    return f == PixelFormat::Rgba8 || f == PixelFormat::Rgba8Premultiplied;
  };
  const bool inPlace = rgba(a.format) && rgba(b.format);
  for (int y = 0; y < h; ++y) {
    uint16_t* out = cells + static_cast<size_t>(y) * w;
    if (inPlace) {
      // Both rows are read where they are; a straight-alpha row that turns out not to be
      // opaque is compared again after premultiplying.
      AlphaAnd alpha = compareRgba(a.data + static_cast<ptrdiff_t>(y) * a.stride,
                                   b.data + static_cast<ptrdiff_t>(y) * b.stride, w, out);
      if ((a.format == PixelFormat::Rgba8 && alpha.a != 255) ||
          (b.format == PixelFormat::Rgba8 && alpha.b != 255)) {
        int bpp = 4;
        compareRgba(rgbRow(a, y, bufA.get(), bpp), rgbRow(b, y, bufB.get(), bpp), w, out);
      }
    } else {
      int bppA = 4, bppB = 4;
      const uint8_t* ra = rgbRow(a, y, bufA.get(), bppA);
      const uint8_t* rb = rgbRow(b, y, bufB.get(), bppB);
      if (bppA == 4 && bppB == 4)
        compareRgba(ra, rb, w, out);
      else if (bppA == 4)
        compareRow<4, 3>(ra, rb, w, out);
      else if (bppB == 4)
        compareRow<3, 4>(ra, rb, w, out);
      else
        compareRow<3, 3>(ra, rb, w, out);
    }
    uint32_t rowWashed = 0;
    for (int x = 0; x < w; ++x) rowWashed += (out[x] & kWashedBit) >> kWashedShift;
    // Blocks with nothing above the floor (most of a frame) are skipped with one vector test;
    // the counting spreads over four histograms so that runs of equal values do not wait on
    // one counter.
    constexpr int block = 16;
    int x = 0;
    for (; x + block <= w; x += block) {
      uint16_t top = 0;
      for (int k = 0; k < block; ++k) top = std::max<uint16_t>(top, out[x + k] & kDiffBits);
      if (top <= floor) continue;
      for (int k = 0; k < block; ++k) {
        int d = out[x + k] & kDiffBits;
        if (d > floor) ++hist[k & 3][d];
      }
    }
    for (; x < w; ++x) {
      int d = out[x] & kDiffBits;
      if (d > floor) ++hist[0][d];
    }
    washed += rowWashed;
  }
  for (const Histogram& part : hist)
    for (int v = 0; v < kHistBins; ++v) total[v] += part[v];
  return washed;
}

// The larger of floor and half the 75th percentile of the differences above floor.
int adaptiveThreshold(const Histogram& hist, int floor) {
  uint64_t n = 0;
  for (uint64_t c : hist) n += c;
  if (n == 0) return floor;
  uint64_t running = 0;
  int p75 = 0;
  for (int v = 0; v < kHistBins; ++v) {
    running += hist[v];
    if (4 * running >= 3 * n) {
      p75 = v;
      break;
    }
  }
  return std::max(floor, p75 / 2);
}

}  // namespace

Outcome computeMask(const Frame& a, const Frame& b, const Options& options, Detection& out) {
  if (!a.readable() || !b.readable()) return Outcome::UnreadableFrame;
  const int w = a.width, h = a.height;
  if (b.width != w || b.height != h) return Outcome::SizeMismatch;
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  // Component sizes and labels are 32-bit.
  if (n >= std::numeric_limits<uint32_t>::max()) return Outcome::TooLarge;

  const int threshold = options.threshold > 0 ? options.threshold : kDefaultThreshold;
  const int margin = options.margin > 0 ? options.margin : kDefaultMargin;
  // NaN is no fraction at all: it takes the default as well.
  const double minFraction = options.minFraction > 0 ? options.minFraction : kDefaultMinFraction;

  auto cells = std::make_unique_for_overwrite<uint16_t[]>(n);
  Histogram hist{};
  const uint64_t washed = compare(a, b, cells.get(), threshold, hist);

  Labeller labeller;
  const auto limit = static_cast<uint64_t>(kOverexposedFraction * static_cast<double>(n));
  // No washed part can be larger than all washed pixels together.
  if (washed > limit) {
    labeller.label(
        cells.get(), w, h,
        [](uint16_t& c) {
          if (!(c & kWashedBit)) return false;
          c &= kDiffBits;
          return true;
        },
        [](uint16_t c) { return (c & kWashedBit) != 0; }, false);
    if (labeller.largest() > limit) return Outcome::Overexposed;
  }

  const int cut = adaptiveThreshold(hist, threshold);
  int64_t flipped = 0;
  for (int v = std::min(cut, kHistBins - 1) + 1; v < kHistBins; ++v)
    flipped += static_cast<int64_t>(hist[v]);
  if (flipped == 0) return Outcome::NothingFlipped;

  labeller.label(
      cells.get(), w, h,
      [cut](uint16_t& c) {
        if ((c & kDiffBits) <= cut) return false;
        c = 0;
        return true;
      },
      [cut](uint16_t c) { return (c & kDiffBits) > cut; }, true);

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
    const void* hit = std::memchr(row, 255, static_cast<size_t>(w));
    if (hit == nullptr) continue;
    const int first = static_cast<int>(static_cast<const uint8_t*>(hit) - row);
    int last = w - 1;
    while (last - 8 >= first && load64(row + last - 7) == 0) last -= 8;
    while (row[last] == 0) --last;
    uint32_t rowWhite = 0;
    for (int x = first; x <= last; ++x) rowWhite += row[x] >> 7;
    white += rowWhite;
    minX = std::min(minX, first);
    maxX = std::max(maxX, last);
    minY = std::min(minY, y);
    maxY = y;
  }
  d.stats.flipped = flipped;
  d.stats.coverage = static_cast<double>(white) / static_cast<double>(n);
  if (white > 0) d.stats.bounds = Rect{minX, minY, maxX + 1, maxY + 1};
  out = std::move(d);
  return Outcome::Ok;
}

}  // namespace screenmask
