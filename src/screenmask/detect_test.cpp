#include "screenmask/detect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace screenmask {
namespace {

// Two RGB frames over a dark, unchanging background; pixels are changed one by one.
struct Pair {
  int w, h;
  std::vector<uint8_t> a, b;
  Pair(int width, int height)
      : w(width), h(height), a(size_t(width) * height * 3, 10), b(size_t(width) * height * 3, 10) {}
  void setA(int x, int y, uint8_t r, uint8_t g, uint8_t bl) {
    uint8_t* p = &a[(size_t(y) * w + x) * 3];
    p[0] = r, p[1] = g, p[2] = bl;
  }
  void setB(int x, int y, uint8_t r, uint8_t g, uint8_t bl) {
    uint8_t* p = &b[(size_t(y) * w + x) * 3];
    p[0] = r, p[1] = g, p[2] = bl;
  }
  // Green in a, magenta in b: difference 765.
  void flip(int x, int y) {
    setA(x, y, 0, 255, 0);
    setB(x, y, 255, 0, 255);
  }
  void flipRect(int x0, int y0, int x1, int y1) {  // inclusive corners
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) flip(x, y);
  }
  // A difference of exactly d (0..765) spread over the channels.
  void diff(int x, int y, int d) {
    setA(x, y, 0, 0, 0);
    setB(x, y, uint8_t(std::min(d, 255)), uint8_t(std::clamp(d - 255, 0, 255)),
         uint8_t(std::clamp(d - 510, 0, 255)));
  }
  void wash(int x, int y) {
    setA(x, y, 255, 230, 200);
    setB(x, y, 230, 255, 210);
  }
  Frame fa() const { return Frame::packed(a.data(), w, h, PixelFormat::Rgb8); }
  Frame fb() const { return Frame::packed(b.data(), w, h, PixelFormat::Rgb8); }
  core::Result<Detection> detect(Options o = {}) const { return screenmask::detect(fa(), fb(), o); }
};

// The white pixels of a mask as a set of rows of '#' and '.', for readable failures.
std::vector<std::string> picture(const Mask& m) {
  std::vector<std::string> rows;
  for (int y = 0; y < m.height; ++y) {
    std::string r;
    for (int x = 0; x < m.width; ++x) r += m.at(x, y) == 255 ? '#' : m.at(x, y) == 0 ? '.' : '?';
    rows.push_back(r);
  }
  return rows;
}

// The mask that holds exactly the given inclusive rectangles.
Mask rects(int w, int h, std::initializer_list<Rect> rs) {
  Mask m(w, h);
  for (Rect r : rs)
    for (int y = std::max(r.minY, 0); y <= std::min(r.maxY, h - 1); ++y)
      for (int x = std::max(r.minX, 0); x <= std::min(r.maxX, w - 1); ++x) m.at(x, y) = 255;
  return m;
}

TEST(DetectErrors, SizesFirstThenTheFixedErrors) {
  std::vector<uint8_t> small(1280 * 720), big(1920 * 1080);
  auto r = detect(Frame::packed(small.data(), 1280, 720, PixelFormat::Gray8),
                  Frame::packed(big.data(), 1920, 1080, PixelFormat::Gray8));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "frames differ in size: 1280x720 vs 1920x1080");

  Pair same(20, 10);
  r = same.detect();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrNothingFlipped()));
  EXPECT_EQ(r.error().text(), "no screen visible: nothing changed between the two frames");
  EXPECT_TRUE(r.error().wrap("calibrate").is(ErrNothingFlipped()));
  EXPECT_FALSE(r.error().is(ErrOverexposed()));

  for (auto [w, h] : {std::pair{0, 0}, {7, 0}, {0, 7}}) {
    r = detect(Frame{nullptr, w, h, 0, PixelFormat::Rgba8},
               Frame{nullptr, w, h, 0, PixelFormat::Rgba8});
    ASSERT_FALSE(r) << w << "x" << h;
    EXPECT_TRUE(r.error().is(ErrNothingFlipped())) << r.error().text();
  }

  EXPECT_EQ(ErrOverexposed().text(),
            "overexposed: the camera clips the painted screen to white in both frames \xE2\x80\x94 "
            "set the camera to manual exposure and lower the ISO/gain");

  // A view that cannot be read fails instead of being read.
  r = detect(Frame{nullptr, 4, 4, 16, PixelFormat::Rgba8},
             Frame{nullptr, 4, 4, 16, PixelFormat::Rgba8});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid frame: 4x4 without pixel data");
}

TEST(DetectOverexposure, LargestWashedPartAgainstThreePercent) {
  // 100 x 100: the limit is trunc(0.03 * 10000) = 300 washed pixels in one part.
  struct Case {
    const char* name;
    std::vector<Rect> washed;  // inclusive
    bool fails;
  };
  const std::vector<Case> cases = {
      {"exactly the limit", {{0, 0, 29, 9}}, false},
      {"one pixel more", {{0, 0, 29, 9}, {30, 0, 30, 0}}, true},
      {"two parts, each under it", {{0, 0, 19, 9}, {0, 20, 19, 29}}, false},
      {"parts touching only at a corner", {{0, 0, 19, 9}, {20, 10, 39, 19}}, false},
  };
  for (const Case& c : cases) {
    Pair p(100, 100);
    p.flipRect(60, 60, 90, 90);  // the rest of the frame changed
    for (Rect r : c.washed)
      for (int y = r.minY; y <= r.maxY; ++y)
        for (int x = r.minX; x <= r.maxX; ++x) p.wash(x, y);
    auto r = p.detect();
    if (c.fails) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().is(ErrOverexposed())) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(r->stats.flipped, 31 * 31) << c.name;
    }
  }
}

TEST(DetectThreshold, FloorAndHalfOfTheSeventyFifthPercentile) {
  {  // at the floor is no change, one above is
    Pair p(40, 40);
    p.diff(10, 10, 120);
    p.diff(30, 30, 121);
    auto r = p.detect();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->stats.flipped, 1);
    EXPECT_EQ(r->mask.at(30, 30), 255);
    EXPECT_EQ(r->mask.at(10, 10), 0);
  }
  {  // a floor of its own
    Pair p(40, 40);
    p.diff(10, 10, 50);
    p.diff(30, 30, 51);
    auto r = p.detect({.threshold = 50});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->stats.flipped, 1);
    EXPECT_EQ(r->mask.at(30, 30), 255);
  }
  {  // a quarter at 300, the rest at 700: p75 = 700, threshold 350, the 300s stay
    Pair p(60, 40);
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 10; ++x) p.diff(2 + x, 2 + y, 300);
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 30; ++x) p.diff(25 + x, 25 + y, 700);
    auto r = p.detect();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->stats.flipped, 300);
    EXPECT_EQ(r->mask.at(6, 6), 0);
    EXPECT_EQ(r->stats.bounds, (Rect{19, 19, 60, 40}));
  }
  for (int floor : {765, std::numeric_limits<int>::max()}) {  // nothing above a high floor
    Pair p(20, 20);
    p.flip(5, 5);
    auto r = p.detect({.threshold = floor});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrNothingFlipped()));
  }
}

TEST(DetectShape, MaskOfSimpleFlips) {
  const int w = 64, h = 48;
  struct Case {
    const char* name;
    std::vector<Rect> flips;  // inclusive
    Mask want;
    int64_t flipped;
  };
  const std::vector<Case> cases = {
      {"single pixel: a 13 x 13 square", {{30, 20, 30, 20}}, rects(w, h, {{24, 14, 36, 26}}), 1},
      {"near a corner: clipped", {{2, 1, 2, 1}}, rects(w, h, {{0, 0, 8, 7}}), 1},
      {"rectangle: widened on every side",
       {{10, 12, 30, 20}},
       rects(w, h, {{4, 6, 36, 26}}),
       21 * 9},
      {"rectangle at the frame's edge", {{0, 40, 63, 47}}, rects(w, h, {{0, 34, 63, 47}}), 64 * 8},
      {"horizontal line: two squares at its ends",
       {{10, 20, 50, 20}},
       rects(w, h, {{4, 14, 16, 26}, {44, 14, 56, 26}}),
       41},
      {"vertical line: two squares at its ends",
       {{20, 2, 20, 44}},
       rects(w, h, {{14, 0, 26, 8}, {14, 38, 26, 47}}),
       43},
  };
  for (const Case& c : cases) {
    Pair p(w, h);
    for (Rect r : c.flips) p.flipRect(r.minX, r.minY, r.maxX, r.maxY);
    auto r = p.detect();
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(picture(r->mask), picture(c.want)) << c.name;
    EXPECT_EQ(r->stats.flipped, c.flipped) << c.name;
    int64_t white = std::count(c.want.pix.begin(), c.want.pix.end(), 255);
    EXPECT_DOUBLE_EQ(r->stats.coverage, double(white) / (w * h)) << c.name;
  }
}

TEST(DetectShape, SinglePixelStats) {
  Pair p(100, 80);
  p.flip(50, 40);
  auto r = p.detect();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->stats.flipped, 1);
  EXPECT_DOUBLE_EQ(r->stats.coverage, 169.0 / 8000);
  EXPECT_EQ(r->stats.bounds, (Rect{44, 34, 57, 47}));
}

TEST(DetectShape, TwoBlobsJoinedByTheirHull) {
  Pair p(80, 60);
  p.flipRect(5, 5, 12, 12);    // 64 pixels
  p.flipRect(60, 40, 67, 47);  // 64 pixels
  auto r = p.detect();
  ASSERT_TRUE(r) << r.error().text();
  const Mask& m = r->mask;
  for (int t = 0; t <= 10; ++t) {  // the space between them, along the hull's inside
    int x = 12 + (60 - 12) * t / 10, y = 12 + (40 - 12) * t / 10;
    EXPECT_EQ(m.at(x, y), 255) << x << "," << y;
  }
  EXPECT_EQ(m.at(5, 50), 0);  // off the hull, below the first blob
  EXPECT_EQ(m.at(70, 5), 0);  // off the hull, above the second
  for (int v : m.pix) ASSERT_TRUE(v == 0 || v == 255);
}

TEST(DetectKeep, SmallPartsAgainstTheLargest) {
  // The largest part has 100 pixels, so parts of trunc(0.2 * 100) = 20 stay.
  struct Case {
    const char* name;
    int small;  // pixels of the second part
    Options options;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"exactly a fifth", 20, {}, true},
      {"one pixel fewer", 19, {}, false},
      {"fraction 0 is the default", 19, {.minFraction = 0}, false},
      {"negative fraction is the default", 20, {.minFraction = -1}, true},
      {"a smaller fraction of its own", 19, {.minFraction = 0.19}, true},
  };
  for (const Case& c : cases) {
    Pair p(80, 40);
    p.flipRect(5, 5, 14, 14);
    for (int i = 0; i < c.small; ++i) p.flip(60 + i % 5, 25 + i / 5);
    auto r = p.detect(c.options);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->mask.at(62, 27), c.kept ? 255 : 0) << c.name;
    EXPECT_EQ(r->stats.flipped, 100 + c.small) << c.name;  // counted before parts are dropped
  }
}

TEST(DetectOptions, NonPositiveValuesTakeTheDefaults) {
  Pair p(60, 60);
  p.flipRect(20, 20, 30, 25);
  p.flip(45, 45);      // a part too small for the default fraction
  p.diff(5, 50, 130);  // flips only when the floor drops to 0
  auto want = p.detect();
  ASSERT_TRUE(want) << want.error().text();
  for (Options o :
       {Options{.threshold = -5, .margin = -3, .minFraction = -0.5},
        Options{.threshold = 0, .margin = 0, .minFraction = 0},
        Options{.margin = 6, .minFraction = std::numeric_limits<double>::quiet_NaN()}}) {
    auto r = p.detect(o);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(picture(r->mask), picture(want->mask));
    EXPECT_EQ(r->stats.flipped, want->stats.flipped);
  }
  auto wide = p.detect({.margin = 2});
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->stats.bounds, (Rect{18, 18, 33, 28}));
  EXPECT_EQ(picture(p.detect({.margin = 100000000})->mask),
            picture(rects(60, 60, {{0, 0, 59, 59}})));
}

TEST(DetectComponents, OneFrameWideComponentNeedsNoDeepStack) {
  // A serpentine one pixel wide covering most of the frame: the worst case for a flood fill
  // that recursed per pixel, and long runs for one that works on runs.
  const int w = 1000, h = 600;
  Pair p(w, h);
  for (int y = 0; y < h; y += 2) {
    p.flipRect(1, y, w - 2, y);
    if (y + 1 < h) p.flip((y / 2) % 2 == 0 ? w - 2 : 1, y + 1);
  }
  auto r = p.detect();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->stats.flipped, int64_t(h / 2) * (w - 2 + 1));
  EXPECT_EQ(r->stats.bounds, (Rect{0, 0, w, h}));
  EXPECT_DOUBLE_EQ(r->stats.coverage, 1.0);
}

}  // namespace
}  // namespace screenmask
