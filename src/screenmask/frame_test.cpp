/*
 * Checks pixel views first on their own, through at() and sub(), and then through detect(). The
 * last test draws one scene into buffers of different layouts and expects the same mask each time,
 * so an error in channel order, stride or offset shows up as a different detection. Buffers are
 * declared outside the views, which only point into them.
 */
#include "screenmask/frame.h"

#include <gtest/gtest.h>

#include "screenmask/detect.h"

namespace screenmask {
namespace {

TEST(Frame, EveryLayoutReadsAsPremultipliedRgba) {
  const uint8_t gray[] = {7, 200};
  const uint8_t rgb[] = {1, 2, 3, 4, 5, 6};
  const uint8_t rgba[] = {200, 100, 50, 255, 200, 100, 50, 128};
  const uint8_t bgra[] = {50, 100, 200, 255, 50, 100, 200, 0};
  EXPECT_EQ(Frame::packed(gray, 2, 1, PixelFormat::Gray8).at(1, 0), (Rgba{200, 200, 200, 255}));
  EXPECT_EQ(Frame::packed(rgb, 2, 1, PixelFormat::Rgb8).at(1, 0), (Rgba{4, 5, 6, 255}));
  EXPECT_EQ(Frame::packed(rgba, 2, 1, PixelFormat::Rgba8).at(0, 0), (Rgba{200, 100, 50, 255}));
  // (c * 0x101 * a / 0xff) >> 8: 200 at half alpha is 100, 50 is 25, 100 is 50.
  EXPECT_EQ(Frame::packed(rgba, 2, 1, PixelFormat::Rgba8).at(1, 0), (Rgba{100, 50, 25, 128}));
  // The same bytes as above, now declared premultiplied, must come back unscaled.
  EXPECT_EQ(Frame::packed(rgba, 2, 1, PixelFormat::Rgba8Premultiplied).at(1, 0),
            (Rgba{200, 100, 50, 128}));
  EXPECT_EQ(Frame::packed(bgra, 2, 1, PixelFormat::Bgra8).at(0, 0), (Rgba{200, 100, 50, 255}));
  EXPECT_EQ(Frame::packed(bgra, 2, 1, PixelFormat::Bgra8).at(1, 0), (Rgba{0, 0, 0, 0}));
}

TEST(Frame, SubViewsReadFromTheirOwnOrigin) {
  std::vector<uint8_t> buf(5 * 4 * 3);
  // Each byte holds its own index, 0 to 59, so a wrong offset cannot go unnoticed: pixel (2, 1)
  // starts at 1 * 15 + 2 * 3 = 21.
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = uint8_t(i);
  Frame f = Frame::packed(buf.data(), 5, 4, PixelFormat::Rgb8);
  Frame s = f.sub(2, 1, 10, 2);  // clipped to 3 x 2
  EXPECT_EQ(s.width, 3);
  EXPECT_EQ(s.height, 2);
  EXPECT_EQ(s.at(0, 0), f.at(2, 1));
  EXPECT_EQ(s.at(2, 1), f.at(4, 2));
  EXPECT_EQ(f.sub(9, 9, 3, 3).width, 0);

  // Views that cannot be read are refused, not read.
  EXPECT_TRUE(f.readable());
  // The second view leaves its format at the default Rgba8, for which 15 would not matter anyway:
  // the negative width is refused before the stride is looked at.
  Frame shortRows{buf.data(), 5, 4, 14, PixelFormat::Rgb8}, negative{buf.data(), -1, 4, 15};
  EXPECT_EQ(detect(shortRows, shortRows).error().text(),
            "invalid frame: stride 14 shorter than a row of 15 bytes");
  // The first frame is readable here, so the message must come from the check of the second.
  EXPECT_EQ(detect(f, negative).error().text(), "invalid frame: size -1x4");
}

// One scene stored in different layouts, strides and places gives the same detection.
TEST(Frame, DetectionDoesNotDependOnTheLayout) {
  const int w = 48, h = 32;
  auto colourA = [](int x, int y) -> Rgba {
    bool screen = x >= 10 && x < 30 && y >= 8 && y < 20;
    // The window has 6 * 4 = 24 pixels, below the limit of trunc(0.03 * 1536) = 46, so it does not
    // count as overexposure.
    bool window = x >= 42 && y < 4;  // washed in both, under 3 %
    if (window) return {250, 250, 250, 255};
    return screen ? Rgba{30, 220, 60, 255} : Rgba{uint8_t(x * 3), uint8_t(y * 5), 90, 255};
  };
  // Outside the screen this repeats colourA, so only the screen changes, by 180 + 180 + 140 = 500
  // per pixel.
  auto colourB = [&](int x, int y) -> Rgba {
    bool screen = x >= 10 && x < 30 && y >= 8 && y < 20;
    return screen ? Rgba{210, 40, 200, 255} : colourA(x, y);
  };
  // Layout buffers with a padded stride, placed at (3, 2) inside a larger buffer.
  auto build = [&](auto colour, PixelFormat fmt, std::vector<uint8_t>& buf) {
    // The larger buffer leaves 3 columns free on the left, 2 on the right and 2 rows above and
    // below, plus 7 padding bytes per row. For Rgb8 the stride is 53 * 3 + 7 = 166.
    const int bpp = bytesPerPixel(fmt), bigW = w + 5, stride = bigW * bpp + 7;
    buf.assign(size_t(stride) * (h + 4), 0xAB);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        Rgba c = colour(x, y);
        uint8_t* p = &buf[size_t(y + 2) * stride + size_t(x + 3) * bpp];
        switch (fmt) {
          case PixelFormat::Rgb8:
            p[0] = c.r, p[1] = c.g, p[2] = c.b;
            break;
          case PixelFormat::Bgra8:
            p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = c.a;
            break;
          // Both RGBA layouts can share these bytes because the scene is opaque: at alpha 255
          // premultiplying changes nothing.
          default:
            p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
            break;
        }
      }
    // The returned view points into buf, so the caller's vector must outlive it and stay
    // unresized.
    return Frame{buf.data(), bigW, h + 4, stride, fmt}.sub(3, 2, w, h);
  };
  std::vector<uint8_t> a0, b0;
  auto want =
      detect(build(colourA, PixelFormat::Rgba8, a0), build(colourB, PixelFormat::Rgba8, b0));
  ASSERT_TRUE(want) << want.error().text();
  EXPECT_EQ(want->stats.flipped, 20 * 12);
  // The screen spans x 10 to 29 and y 8 to 19; the default margin of 6 widens it to 4 to 35 and 2
  // to 25, and the maximum is exclusive.
  EXPECT_EQ(want->stats.bounds, (Rect{4, 2, 36, 26}));
  // Mixed pairs show that each frame is read by its own format.
  for (auto [fa, fb] : {std::pair{PixelFormat::Rgb8, PixelFormat::Rgb8},
                        {PixelFormat::Rgb8, PixelFormat::Rgba8},
                        {PixelFormat::Bgra8, PixelFormat::Rgba8Premultiplied},
                        {PixelFormat::Rgba8, PixelFormat::Rgb8}}) {
    std::vector<uint8_t> a, b;
    auto r = detect(build(colourA, fa, a), build(colourB, fb, b));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->mask.pix, want->mask.pix);
    EXPECT_EQ(r->stats.flipped, want->stats.flipped);
  }
  // Colour is read premultiplied: white at alpha 0 is black, so a washed first frame against
  // it is all change rather than all washed.
  std::vector<uint8_t> white(size_t(w) * h * 4, 250), clear(size_t(w) * h * 4, 255);
  // Only the alpha bytes are set: the first frame becomes opaque at 250, the second transparent,
  // so each channel differs by 250.
  for (size_t i = 3; i < clear.size(); i += 4) white[i] = 255, clear[i] = 0;
  auto r = detect(Frame::packed(white.data(), w, h, PixelFormat::Rgba8),
                  Frame::packed(clear.data(), w, h, PixelFormat::Rgba8));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->stats.flipped, w * h);
}

}  // namespace
}  // namespace screenmask
