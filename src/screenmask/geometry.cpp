#include "screenmask/geometry.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace screenmask {

namespace {

int64_t cross(Point o, Point p, Point q) {
  return (int64_t{p.x} - o.x) * (int64_t{q.y} - o.y) - (int64_t{p.y} - o.y) * (int64_t{q.x} - o.x);
}

int64_t floorDiv(int64_t a, int64_t b) {  // b > 0
  int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

}  // namespace

std::vector<Point> convexHull(std::vector<Point> pts) {
  if (pts.size() < 3) return pts;
  std::sort(pts.begin(), pts.end(),
            [](Point a, Point b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
  std::vector<Point> hull;
  hull.reserve(pts.size() + 1);
  for (Point p : pts) {
    while (hull.size() >= 2 && cross(hull[hull.size() - 2], hull.back(), p) <= 0) hull.pop_back();
    hull.push_back(p);
  }
  // The upper chain may not pop into the lower one: its last point stays.
  const size_t lower = hull.size() + 1;
  for (size_t i = pts.size() - 1; i-- > 0;) {
    Point p = pts[i];
    while (hull.size() >= lower && cross(hull[hull.size() - 2], hull.back(), p) <= 0)
      hull.pop_back();
    hull.push_back(p);
  }
  hull.pop_back();  // the first point, appended again at the end
  return hull;
}

void fillPolygon(Mask& m, std::span<const Point> poly) {
  const int w = m.width, h = m.height;
  const size_t n = poly.size();
  if (n >= 3 && w > 0 && h > 0) {
    int minY = poly[0].y, maxY = poly[0].y;
    for (Point p : poly) {
      minY = std::min(minY, p.y);
      maxY = std::max(maxY, p.y);
    }
    std::vector<double> xs;
    xs.reserve(n);
    // A scan line y + 0.5 below minY or at or beyond maxY has no crossing.
    const int y0 = std::max(minY, 0), y1 = std::min(maxY, h);
    for (int y = y0; y < y1; ++y) {
      const double yc = y + 0.5;
      xs.clear();
      for (size_t i = 0; i < n; ++i) {
        Point pi = poly[i], pj = poly[(i + 1) % n];
        if ((pi.y > yc) != (pj.y > yc))
          xs.push_back((yc - pi.y) / (pj.y - pi.y) * (pj.x - pi.x) + pi.x);
      }
      std::sort(xs.begin(), xs.end());
      uint8_t* row = m.pix.data() + static_cast<size_t>(y) * w;
      for (size_t k = 0; k + 1 < xs.size(); k += 2) {
        // Crossings lie between vertices, so inside the image; clip anyway.
        double a = std::clamp(std::trunc(xs[k]), 0.0, double(w));
        double b = std::clamp(std::trunc(xs[k + 1]) + 1, 0.0, double(w));
        int from = static_cast<int>(a), to = static_cast<int>(b);
        if (from < to) std::memset(row + from, 255, static_cast<size_t>(to - from));
      }
    }
  }
  auto set = [&](int x, int y) {
    if (x >= 0 && x < w && y >= 0 && y < h) m.at(x, y) = 255;
  };
  if (n >= 3) {
    // The scan lines at y + 0.5 never cut the polygon's bottom row (nor other rows that an
    // edge only touches), so a rectangle would lose its last row between its corners. The
    // outline is drawn as well, which keeps the filled shape closed and convex.
    for (size_t i = 0; i < n; ++i) {
      Point p = poly[i], q = poly[(i + 1) % n];
      int64_t dx = int64_t{q.x} - p.x, dy = int64_t{q.y} - p.y;
      int64_t steps = std::max(std::llabs(dx), std::llabs(dy));
      for (int64_t k = 0; k <= steps; ++k) {
        // Nearest pixel to the point k / steps along the edge, rounding halves up.
        int64_t ox = steps == 0 ? 0 : floorDiv(2 * k * dx + steps, 2 * steps);
        int64_t oy = steps == 0 ? 0 : floorDiv(2 * k * dy + steps, 2 * steps);
        set(static_cast<int>(p.x + ox), static_cast<int>(p.y + oy));
      }
    }
  }
  for (Point p : poly) set(p.x, p.y);
}

void dilate(Mask& m, int r) {
  const int w = m.width, h = m.height;
  if (r < 1 || w <= 0 || h <= 0) return;
  // A radius beyond the image reaches every pixel either way.
  r = std::min(r, std::max(w, h));
  std::vector<uint8_t> tmp(static_cast<size_t>(w) * h);
  // Rows: every white run [a, b] becomes [a - r, b + r]; runs that overlap after widening are
  // written once, so each row costs O(w) whatever r is.
  std::vector<int32_t> rowFirst(h, -1), rowLast(h, -1);  // white extent of each scratch row
  for (int y = 0; y < h; ++y) {
    const uint8_t* src = m.pix.data() + static_cast<size_t>(y) * w;
    uint8_t* dst = tmp.data() + static_cast<size_t>(y) * w;
    int written = 0;  // dst[0, written) is final
    for (int x = 0; x < w;) {
      const void* hit = std::memchr(src + x, 255, static_cast<size_t>(w - x));
      if (hit == nullptr) break;
      int a = static_cast<int>(static_cast<const uint8_t*>(hit) - src);
      int b = a;
      while (b + 1 < w && src[b + 1] == 255) ++b;
      int from = std::max({a - r, 0, written});
      int to = static_cast<int>(std::min<int64_t>(int64_t{b} + r + 1, w));
      if (from < to) std::memset(dst + from, 255, static_cast<size_t>(to - from));
      if (rowFirst[y] < 0) rowFirst[y] = std::max(a - r, 0);
      rowLast[y] = to - 1;
      written = to;
      x = b + 1;
    }
  }
  // Columns: a pixel is white when any scratch pixel of its column within r rows is white. A
  // count per column of the white scratch pixels in the window [y - r, y + r] slides down.
  std::vector<int32_t> count(w, 0);
  int lo = w, hi = -1;  // columns whose count may be non-zero
  auto add = [&](int y, int32_t delta) {
    if (rowFirst[y] < 0) return;
    const uint8_t* row = tmp.data() + static_cast<size_t>(y) * w;
    for (int x = rowFirst[y]; x <= rowLast[y]; ++x) count[x] += delta * (row[x] >> 7);
    lo = std::min(lo, int(rowFirst[y]));
    hi = std::max(hi, int(rowLast[y]));
  };
  for (int y = 0; y < std::min(r, h); ++y) add(y, 1);
  for (int y = 0; y < h; ++y) {
    if (y + r < h) add(y + r, 1);
    if (y - r - 1 >= 0) add(y - r - 1, -1);
    uint8_t* dst = m.pix.data() + static_cast<size_t>(y) * w;
    std::memset(dst, 0, static_cast<size_t>(w));
    for (int x = lo; x <= hi; ++x) dst[x] = count[x] > 0 ? 255 : 0;
  }
}

}  // namespace screenmask
