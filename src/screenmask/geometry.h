// The shape steps of the detection: convex hull of the kept pixels, scan-line fill, widening.
#pragma once

#include <span>
#include <vector>

#include "screenmask/frame.h"

namespace screenmask {

struct Point {
  int x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

// The convex hull by Andrew's monotone chain, starting at the point with the smallest x (then
// smallest y) and turning with positive cross products (clockwise on screen, where y points
// down). Collinear points are not vertices. Fewer than 3 points come back unchanged.
std::vector<Point> convexHull(std::vector<Point> pts);

// Sets to 255 the pixels of m covered by the polygon: each row y is cut by the scan line
// y + 0.5, the crossings are taken in pairs, and each pair covers trunc(first) .. trunc(second)
// inclusive, clipped to the image; the outline (every edge drawn pixel by pixel) is set too, so
// the bottom row that no scan line cuts is not lost. With fewer than 3 vertices nothing is filled
// or drawn. Every vertex's own pixel is set in any case. Pixels already set stay set.
void fillPolygon(Mask& m, std::span<const Point> poly);

// Widens the white pixels of m by r in both directions (a square of side 2r + 1 around every
// white pixel), clipped to the image: one pass along the rows into a scratch image, then one
// along the columns back into m. The work does not grow with r. With r < 1 m is unchanged.
void dilate(Mask& m, int r);

}  // namespace screenmask
