// Two small frames (up to 64 x 64, any layout and stride) and options from the input. Every
// successful detection is checked against a plain per-pixel version of the same steps, and every
// failure must be one of the documented errors.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "screenmask/compute.h"
#include "screenmask/detect.h"
#include "screenmask/geometry.h"

using namespace screenmask;

namespace {

// The do/while wrapper makes a check one statement that takes a semicolon; the failed condition is
// printed before the trap ends the run.
#define CHECK(cond)                                      \
  do {                                                   \
    if (!(cond)) {                                       \
      std::fprintf(stderr, "check failed: %s\n", #cond); \
      __builtin_trap();                                  \
    }                                                    \
  } while (0)

// Hands out the input front to back and yields zeros once it runs out, so even an empty input
// gives a complete set of parameters.
struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  template <class T>
  T value() {
    uint8_t b[sizeof(T)] = {};
    for (auto& x : b) x = byte();
    T v;
    // Any bit pattern gets through, so a double may come out as NaN or infinite and an integer as
    // negative.
    std::memcpy(&v, b, sizeof v);
    return v;
  }
};

// The steps one pixel at a time, with a label array and a per-pixel flood.
Mask reference(const Frame& a, const Frame& b, int threshold, int margin, double minFraction,
               int64_t& flippedOut) {
  const int w = a.width, h = a.height;
  const size_t n = size_t(w) * h;
  std::vector<int> dist(n);
  std::vector<uint8_t> washed(n), flipped(n);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      Rgba p = a.at(x, y), q = b.at(x, y);
      // The distance runs from 0 to 765: green against magenta gives 255 + 255 + 255.
      dist[y * w + x] = std::abs(p.r - q.r) + std::abs(p.g - q.g) + std::abs(p.b - q.b);
      washed[y * w + x] = std::min({p.r, p.g, p.b, q.r, q.g, q.b}) >= kWashLevel;
    }
  // Labels the 4-connected regions of a set. Label 0 means unvisited or outside the set; region
  // numbers start at 1, so the size of region l is at sizes[l - 1].
  auto components = [&](const std::vector<uint8_t>& set, std::vector<uint32_t>& label) {
    label.assign(n, 0);
    std::vector<uint32_t> sizes;
    std::vector<size_t> stack;
    for (size_t i = 0; i < n; ++i) {
      if (!set[i] || label[i]) continue;
      sizes.push_back(0);
      uint32_t id = uint32_t(sizes.size());
      label[i] = id;
      stack.push_back(i);
      while (!stack.empty()) {
        size_t k = stack.back();
        stack.pop_back();
        ++sizes.back();
        int x = int(k % w), y = int(k / w);
        auto visit = [&](size_t j) {
          // Labelling on push, not on pop, keeps a pixel from entering the stack twice and being
          // counted twice.
          if (set[j] && !label[j]) label[j] = id, stack.push_back(j);
        };
        // Without the column tests, k - 1 and k + 1 would step into the neighbouring row.
        if (x > 0) visit(k - 1);
        if (x < w - 1) visit(k + 1);
        if (y > 0) visit(k - w);
        if (y < h - 1) visit(k + w);
      }
    }
    return sizes;
  };
  std::vector<uint32_t> label;
  auto sizes = components(washed, label);
  uint32_t largest = 0;
  for (auto s : sizes) largest = std::max(largest, s);
  // Holds only because the caller gets here after a successful detection. In a 64 x 64 frame the
  // limit is 122.88, so a washed region of 122 pixels passes and one of 123 does not.
  CHECK(largest <= uint32_t(0.03 * double(n)));  // the caller saw no overexposure

  std::vector<uint64_t> hist(766);
  uint64_t count = 0;
  for (int d : dist)
    if (d > threshold) ++hist[d], ++count;
  int cut = threshold;
  if (count > 0) {
    uint64_t run = 0;
    for (int v = 0; v < 766; ++v) {
      run += hist[v];
      // Finds the smallest distance that covers three quarters of the changed pixels, in integers
      // to avoid rounding. If all of them differ by 130, v is 130 and the cut is 65, or the
      // threshold if that is higher.
      if (4 * run >= 3 * count) {
        cut = std::max(threshold, v / 2);
        break;
      }
    }
  }
  flippedOut = 0;
  // The inner assignment stores 0 or 1 and the same value is added to the total.
  for (size_t i = 0; i < n; ++i) flippedOut += flipped[i] = dist[i] > cut;
  sizes = components(flipped, label);
  largest = 0;
  for (auto s : sizes) largest = std::max(largest, s);
  // Stays a double because minFraction may be huge or infinite, where a cast to an integer would
  // be undefined. A largest region of 250 with a fraction of 0.01 keeps regions from 2 pixels up.
  double keep = std::trunc(largest * minFraction);
  std::vector<Point> pts;
  for (int y = 0; y < h; ++y) {
    // The outermost kept pixels of a row are enough, as anything between them lies inside the hull
    // anyway.
    int lo = -1, hi = -1;
    for (int x = 0; x < w; ++x) {
      uint32_t l = label[y * w + x];
      if (l && sizes[l - 1] >= keep) {
        if (lo < 0) lo = x;
        hi = x;
      }
    }
    if (lo < 0) continue;
    pts.push_back({lo, y});
    if (hi != lo) pts.push_back({hi, y});
  }
  Mask m(w, h);
  fillPolygon(m, convexHull(pts));
  // No side exceeds 64, so a larger margin changes nothing, and the cap keeps x + r from
  // overflowing.
  const int r = std::min(margin, 64);
  Mask tmp(w, h);
  // Widens by a square in two passes, along rows into tmp and then along columns back into m.
  // Growing in place would let freshly set pixels spread again.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (m.at(x, y) == 255)
        for (int k = std::max(0, x - r); k <= std::min(w - 1, x + r); ++k) tmp.at(k, y) = 255;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (tmp.at(x, y) == 255)
        for (int k = std::max(0, y - r); k <= std::min(h - 1, y + r); ++k) m.at(x, k) = 255;
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  // Sides run from 0 to 64, so empty frames occur too.
  const int w = in.byte() % 65, h = in.byte() % 65;
  const uint8_t layout = in.byte();
  const auto fa = PixelFormat(layout % 5), fb = PixelFormat((layout / 5) % 5);
  const uint8_t shape = in.byte();
  // Up to 7 spare bytes end each row, so code that takes the stride for the row's pixel bytes is
  // caught.
  const int padA = shape & 7, padB = (shape >> 3) & 7;
  const bool palette = shape & 0x40, otherSize = shape & 0x80;
  Options opt;
  opt.threshold = in.value<int32_t>();
  opt.margin = in.value<int32_t>();
  opt.minFraction = in.value<double>();

  // Always differs from w: 10 becomes 11 and 64 wraps to 0.
  const int wb = otherSize ? (w + 1) % 65 : w;
  const int strideA = w * bytesPerPixel(fa) + padA, strideB = wb * bytesPerPixel(fb) + padB;
  std::vector<uint8_t> a(size_t(strideA) * h), b(size_t(strideB) * h);
  if (palette) {
    // Two bits a pixel pick: unchanged, green against magenta, white in both, a small change.
    static const uint8_t colours[4][2][4] = {{{20, 30, 40, 255}, {20, 30, 40, 255}},
                                             {{0, 255, 0, 255}, {255, 0, 255, 255}},
                                             {{250, 250, 250, 255}, {240, 255, 230, 255}},
                                             {{90, 90, 90, 255}, {150, 130, 60, 255}}};
    uint8_t bits = 0;
    for (int i = 0; i < w * h; ++i) {
      // One byte serves four pixels, lowest bits first: 0xE4 picks colours 0, 1, 2 and 3.
      if (i % 4 == 0) bits = in.byte();
      const int c = (bits >> (2 * (i % 4))) & 3, x = i % w, y = i / w;
      for (int k = 0; k < bytesPerPixel(fa); ++k)
        a[size_t(y) * strideA + size_t(x) * bytesPerPixel(fa) + k] = colours[c][0][k == 3 ? 3 : k];
      if (x < wb)
        for (int k = 0; k < bytesPerPixel(fb); ++k)
          b[size_t(y) * strideB + size_t(x) * bytesPerPixel(fb) + k] =
              colours[c][1][k == 3 ? 3 : k];
    }
  } else {
    for (auto& v : a) v = in.byte();
    for (auto& v : b) v = in.byte();
  }
  Frame A{a.data(), w, h, strideA, fa}, B{b.data(), wb, h, strideB, fb};
  const auto detected = detect(A, B, opt);
  if (wb != w) {
    CHECK(!detected && detected.error().text().starts_with("frames differ in size: "));
    return 0;
  }
  // An empty frame has to end here as well, since the checks below demand a flipped pixel.
  if (!detected) {
    CHECK(detected.error().is(ErrNothingFlipped()) || detected.error().is(ErrOverexposed()));
    return 0;
  }
  const Detection* r = &*detected;
  const Mask& m = r->mask;
  CHECK(m.width == w && m.height == h && m.pix.size() == size_t(w) * h);
  int64_t white = 0;
  // Starts inside out so that the first white pixel sets all four edges; the maxima are exclusive,
  // so a lone pixel at (3, 5) gives 3, 5, 4, 6.
  Rect bounds{w, h, 0, 0};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      CHECK(m.at(x, y) == 0 || m.at(x, y) == 255);
      if (m.at(x, y) == 255) {
        ++white;
        bounds = {std::min(bounds.minX, x), std::min(bounds.minY, y), std::max(bounds.maxX, x + 1),
                  std::max(bounds.maxY, y + 1)};
      }
    }
  CHECK(r->stats.flipped > 0 && r->stats.flipped <= int64_t(w) * h);
  CHECK(r->stats.coverage == double(white) / (double(w) * h));
  CHECK(white == 0 ? r->stats.bounds.empty() : r->stats.bounds == bounds);

  // Zero and negative options stand for the defaults, and so does a NaN fraction, which fails the
  // comparison. The reference needs the resolved values.
  const int threshold = opt.threshold > 0 ? opt.threshold : kDefaultThreshold;
  const int margin = opt.margin > 0 ? opt.margin : kDefaultMargin;
  const double minFraction = opt.minFraction > 0 ? opt.minFraction : kDefaultMinFraction;
  int64_t flipped = 0;
  Mask want = reference(A, B, threshold, margin, minFraction, flipped);
  CHECK(flipped == r->stats.flipped);
  CHECK(want.pix == m.pix);
  return 0;
}
