/*
 * Checks the PNG code by encoding small synthetic images and decoding them again, then by feeding
 * it wrong sizes, broken files and tight limits. Inputs are built in memory from ramp, so the
 * tests need no image files and do not depend on each other.
 */
#include "core/png.h"

#include <gtest/gtest.h>

namespace {

std::vector<uint8_t> ramp(size_t n) {
  std::vector<uint8_t> v(n);
  // The values wrap at 256, and since 7 is odd, any 256 bytes in a row all differ, so swapped or
  // shifted channels show up. Alpha varies as well, starting at 21.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7);
  return v;
}

TEST(Png, RoundTripsEveryLayout) {
  struct Case {
    core::PngLayout layout;
    core::PngLayout narrowest;  // what the file holds, read back without loss
  } cases[] = {{core::PngLayout::Gray8, core::PngLayout::Gray8},
               {core::PngLayout::Rgb8, core::PngLayout::Rgb8},
               {core::PngLayout::Rgba8, core::PngLayout::Rgba8}};
  for (const auto& c : cases) {
    const int w = 5, h = 3, bpp = core::bytesPerPixel(c.layout);
    auto pix = ramp(static_cast<size_t>(w * h * bpp));
    auto png = core::encodePng(pix, w, h, c.layout);
    ASSERT_TRUE(png) << png.error().text();

    auto same = core::decodePng(*png, core::PngDecodeTo::Narrowest);
    ASSERT_TRUE(same) << same.error().text();
    EXPECT_EQ(same->Width, w);
    EXPECT_EQ(same->Height, h);
    EXPECT_EQ(same->Layout, c.narrowest);
    // A byte-for-byte match also shows that the rows come back without padding.
    EXPECT_EQ(same->Pixels, pix);

    auto rgba = core::decodePng(*png);
    ASSERT_TRUE(rgba);
    ASSERT_EQ(rgba->Layout, core::PngLayout::Rgba8);
    ASSERT_EQ(rgba->Pixels.size(), static_cast<size_t>(w * h * 4));
    // The last pixel, widened: grey to three equal channels, opaque unless it had alpha.
    const uint8_t* last = pix.data() + (w * h - 1) * bpp;
    const uint8_t* got = rgba->Pixels.data() + (w * h - 1) * 4;
    EXPECT_EQ(got[0], last[0]);
    EXPECT_EQ(got[2], bpp == 1 ? last[0] : last[2]);
    EXPECT_EQ(got[3], bpp == 4 ? last[3] : 255);
  }
}

TEST(Png, BadInputGivesErrors) {
  auto pix = ramp(4 * 4 * 4);
  EXPECT_EQ(core::encodePng(pix, 0, 4, core::PngLayout::Rgba8).error().text(),
            "png: no pixels in a 0x4 image");
  // The 4x4 RGBA ramp has 64 bytes, while 5 x 4 x 4 asks for 80.
  EXPECT_EQ(core::encodePng(pix, 5, 4, core::PngLayout::Rgba8).error().text(),
            "png: 64 bytes of pixels for a 5x4 image, want 80");

  auto png = core::encodePng(pix, 4, 4, core::PngLayout::Rgba8);
  ASSERT_TRUE(png);
  std::string damaged = *png;
  // XOR with a non-zero value is sure to change the byte.
  damaged[damaged.size() / 2] ^= 0x55;
  // The closing IEND chunk takes 12 bytes, so cutting 20 also removes the end of the chunk before
  // it.
  std::string truncated = png->substr(0, png->size() - 20);
  for (const std::string& bad : {std::string("not a png"), std::string(), damaged, truncated}) {
    auto img = core::decodePng(bad);
    ASSERT_FALSE(img) << bad.size();
    EXPECT_TRUE(img.error().text().starts_with("png: ")) << img.error().text();
  }
}

// A header that promises a huge image is refused before any pixel memory is taken.
TEST(Png, LimitsAreCheckedFromTheHeader) {
  auto pix = ramp(40 * 30);
  auto png = core::encodePng(pix, 40, 30, core::PngLayout::Gray8);
  ASSERT_TRUE(png);
  // Width 40 exceeds the side limit given to the library, which rejects the header itself; hence
  // the message without dimensions.
  EXPECT_EQ(core::decodePng(*png, core::PngDecodeTo::Rgba8, {.MaxSide = 32}).error().text(),
            "png: image too large");
  // Both sides fit the default limit, but 40 x 30 = 1200 exceeds 1000, so decodePng's own check
  // answers and names the size.
  EXPECT_EQ(core::decodePng(*png, core::PngDecodeTo::Rgba8, {.MaxPixels = 1000}).error().text(),
            "png: image of 40x30 pixels is too large");
  // Limits equal to the image's own size pass, so both bounds are inclusive.
  EXPECT_TRUE(core::decodePng(*png, core::PngDecodeTo::Rgba8, {.MaxSide = 40, .MaxPixels = 1200}));
}

}  // namespace
