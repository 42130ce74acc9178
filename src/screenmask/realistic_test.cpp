// The detection on a camera-like pair of frames, written out as PNG for a look.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "screenmask/detect.h"
#include "support/screenmask/png.h"
#include "support/screenmask/scene.h"

namespace screenmask {
namespace {

const std::string outDir = std::string(QORV_BINARY_DIR) + "/test-output/screenmask";

// The pixels within r (in both directions) of a pixel of the display.
Mask near(const testsupport::Scene& s, int r) {
  Mask on(s.width, s.height);
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x)
      if (s.onDisplay(x, y)) on.at(x, y) = 255;
  Mask out(s.width, s.height);
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) {
      bool hit = false;
      for (int yy = std::max(0, y - r); yy <= std::min(s.height - 1, y + r) && !hit; ++yy)
        for (int xx = std::max(0, x - r); xx <= std::min(s.width - 1, x + r) && !hit; ++xx)
          hit = on.at(xx, yy) == 255;
      if (hit) out.at(x, y) = 255;
    }
  return out;
}

TEST(DetectRealistic, MaskFitsThePerspectiveDisplay) {
  const testsupport::Scene s = testsupport::makeScene(480, 270);
  auto r = detect(s.frameA(), s.frameB());
  ASSERT_TRUE(r) << r.error().text();
  const Mask& m = r->mask;

  ASSERT_TRUE(testsupport::writePng(outDir + "/realistic-green.png", s.frameA()));
  ASSERT_TRUE(testsupport::writePng(outDir + "/realistic-magenta.png", s.frameB()));
  ASSERT_TRUE(testsupport::writePng(outDir + "/realistic-mask.png", m));

  // Every pixel of the display is covered, the hidden ones too; nothing white lies farther
  // than the margin plus one pixel from it.
  const Mask allowed = near(s, kDefaultMargin + 1);
  int64_t display = 0, visible = 0, missing = 0, stray = 0;
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) {
      if (s.onDisplay(x, y)) {
        ++display;
        missing += m.at(x, y) != 255;
      }
      stray += m.at(x, y) == 255 && allowed.at(x, y) != 255;
      ASSERT_TRUE(m.at(x, y) == 0 || m.at(x, y) == 255);
    }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(stray, 0);

  // Flipped: the display's visible part, within the few pixels that noise moves either way.
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) {
      const uint8_t* pa = &s.a[(size_t(y) * s.width + x) * 4];
      const uint8_t* pb = &s.b[(size_t(y) * s.width + x) * 4];
      visible += s.onDisplay(x, y) && pa[1] > pa[0] + 80 && pb[0] > pb[1] + 80;
    }
  EXPECT_LT(visible, display * 93 / 100);  // the head and the stand hide a part
  EXPECT_NEAR(double(r->stats.flipped), double(visible), display * 0.01);

  int64_t white = std::count(m.pix.begin(), m.pix.end(), 255);
  EXPECT_DOUBLE_EQ(r->stats.coverage, double(white) / (s.width * s.height));
  const Rect b = r->stats.bounds;
  auto px = [](double v) { return int(v); };
  EXPECT_NEAR(b.minX, px(s.display[0].x) - kDefaultMargin, 2);
  EXPECT_NEAR(b.maxX, px(s.display[1].x) + kDefaultMargin + 1, 2);
  EXPECT_NEAR(b.minY, px(s.display[0].y) - kDefaultMargin, 2);
  EXPECT_NEAR(b.maxY, px(s.display[2].y) + kDefaultMargin + 1, 2);
}

}  // namespace
}  // namespace screenmask
