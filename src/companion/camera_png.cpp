/*
 * Stores masks and camera frames as PNG files and draws the preview of a mask over its frame. Both
 * writePNG forms encode in memory and pass the result to writeEncoded, so an encoding error never
 * touches the file. preview loads both pictures through readPNG, which labels them as four bytes
 * per pixel; the index arithmetic in grey and preview depends on that.
 */
#include "companion/camera_png.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/png.h"

namespace companion {

namespace {

// Frames are camera pictures; anything larger than this is not one of ours.
constexpr size_t kMaxPngFileBytes = 256u << 20;

// Takes the encoder's result as it is, so that its error gets the path added in one place.
core::Status writeEncoded(const std::string& path, core::Result<std::string> png) {
  if (!png) return core::fail(png.error().wrap(fmt::format("write {}", path)));
  return core::writeFileAtomic(path, *png, 0600);
}

// i counts pixels, not bytes, and must lie inside the image: nothing is checked here.
uint8_t grey(const calibration::Image& img, size_t i) {
  const uint8_t* p = img.Pixels.data() + i * 4;
  // The luminance weights of the usual colour-to-grey conversion (16-bit fixed point).
  return static_cast<uint8_t>((19595u * p[0] + 38470u * p[1] + 7471u * p[2] + 32768u) >> 16);
}

}  // namespace

core::Status writePNG(const std::string& path, const screenmask::Mask& mask) {
  return writeEncoded(path,
                      core::encodePng(mask.pix, mask.width, mask.height, core::PngLayout::Gray8));
}

core::Status writePNG(const std::string& path, const calibration::Image& image) {
  core::PngLayout layout;
  // The layout must match how Pixels is packed, since the encoder gets only the bytes and the
  // size.
  switch (image.Format) {
    case screenmask::PixelFormat::Gray8:
      layout = core::PngLayout::Gray8;
      break;
    case screenmask::PixelFormat::Rgb8:
      layout = core::PngLayout::Rgb8;
      break;
    case screenmask::PixelFormat::Rgba8:
      layout = core::PngLayout::Rgba8;
      break;
    default:
      return core::failf("write {}: unsupported pixel layout", path);
  }
  return writeEncoded(path, core::encodePng(image.Pixels, image.Width, image.Height, layout));
}

core::Result<calibration::Image> readPNG(const std::string& path) {
  auto bytes = core::readFile(path, kMaxPngFileBytes);
  if (!bytes) return core::fail(bytes.error());
  auto img = core::decodePng(*bytes);
  if (!img) return core::fail(core::wrapf(img.error(), "read {}", path));
  return calibration::Image{.Width = img->Width,
                            .Height = img->Height,
                            .Format = screenmask::PixelFormat::Rgba8,
                            .Pixels = std::move(img->Pixels)};
}

core::Result<std::string> preview(const std::string& frameFile, const std::string& maskFile) {
  auto frame = readPNG(frameFile);
  if (!frame) return core::fail(frame.error());
  auto mask = readPNG(maskFile);
  if (!mask) return core::fail(mask.error());
  // Whole-number division: 1920 wide gives step 4 and 480 columns, 1280 gives step 2 and 640.
  // Below 480 the quotient is 0, and max keeps the step at 1.
  const int step = std::max(1, frame->Width / kPreviewWidth);
  const int w = frame->Width / step;
  const int h = frame->Height / step;
  std::vector<uint8_t> out(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Takes one source pixel per step without averaging. As w is Width / step rounded down, sx
      // stays below Width; leftover columns are dropped.
      const int sx = step * x, sy = step * y;
      const uint8_t* src = frame->Pixels.data() + (static_cast<size_t>(sy) * frame->Width + sx) * 4;
      uint8_t* dst = out.data() + (static_cast<size_t>(y) * w + x) * 4;
      // A point outside the mask counts as not screen.
      bool screen = sx < mask->Width && sy < mask->Height &&
                    grey(*mask, static_cast<size_t>(sy) * mask->Width + sx) > 127;
      // Outside the mask a channel of 200 becomes 66; alpha is kept as it is.
      for (int c = 0; c < 3; ++c) dst[c] = screen ? src[c] : static_cast<uint8_t>(src[c] / 3);
      dst[3] = src[3];
    }
  }
  auto png = core::encodePng(out, w, h, core::PngLayout::Rgba8);
  if (!png) return core::fail(png.error());
  return "data:image/png;base64," + core::base64Encode(*png);
}

}  // namespace companion
