#include "screenmask/geometry.h"

#include <gtest/gtest.h>

#include <string>

namespace screenmask {
namespace {

std::string rowsOf(const Mask& m) {
  std::string s;
  for (int y = 0; y < m.height; ++y) {
    for (int x = 0; x < m.width; ++x) s += m.at(x, y) == 255 ? '#' : '.';
    s += '\n';
  }
  return s;
}

TEST(ConvexHull, MonotoneChainWithoutCollinearPoints) {
  // A square with points on its edges and inside: only the corners stay, starting at the
  // smallest (x, y), along the lower chain (smaller y in the image) first.
  std::vector<Point> pts = {{4, 4}, {0, 0}, {2, 0}, {4, 0}, {0, 4}, {2, 2}, {4, 2}, {0, 2}, {2, 4}};
  EXPECT_EQ(convexHull(pts), (std::vector<Point>{{0, 0}, {4, 0}, {4, 4}, {0, 4}}));
  // All on one line: its two ends.
  EXPECT_EQ(convexHull({{3, 1}, {3, 5}, {3, 2}, {3, 9}}), (std::vector<Point>{{3, 1}, {3, 9}}));
  // Fewer than three points come back as they are.
  EXPECT_EQ(convexHull({{5, 5}, {1, 1}}), (std::vector<Point>{{5, 5}, {1, 1}}));
}

TEST(FillPolygon, ScanLinesAtHalfRowsPlusOutline) {
  Mask m(8, 6);
  fillPolygon(m, std::vector<Point>{{1, 1}, {1, 4}, {6, 4}});  // a right triangle
  EXPECT_EQ(rowsOf(m),
            "........\n"
            ".#......\n"
            ".###....\n"
            ".#####..\n"
            ".######.\n"
            "........\n");
  Mask two(5, 3);
  fillPolygon(two, std::vector<Point>{{0, 1}, {4, 1}});  // only the vertices
  EXPECT_EQ(rowsOf(two), ".....\n#...#\n.....\n");
}

TEST(Dilate, SquareOfTheRadiusClippedToTheImage) {
  Mask m(9, 7);
  m.at(1, 1) = 255;
  m.at(7, 5) = 255;
  Mask same = m;
  dilate(same, 0);
  EXPECT_EQ(same.pix, m.pix);
  dilate(m, 1);
  EXPECT_EQ(rowsOf(m),
            "###......\n"
            "###......\n"
            "###......\n"
            ".........\n"
            "......###\n"
            "......###\n"
            "......###\n");
}

}  // namespace
}  // namespace screenmask
