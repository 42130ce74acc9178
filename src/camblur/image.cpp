/*
 * Decodes PNG screenshots within the size limits and hands them on in the detection's own pixel
 * formats.
 */
#include "camblur/image.h"

#include "core/png.h"

namespace camblur {

screenmask::Frame Image::frame() const {
  return screenmask::Frame::packed(Pixels.data(), Width, Height, Format);
}

core::Result<Image> decodePNG(std::string_view png) {
  // Narrowest leaves the layout to the picture, so the format has to be chosen from img->Layout
  // below instead of being assumed.
  auto img = core::decodePng(png, core::PngDecodeTo::Narrowest,
                             {.MaxSide = kMaxScreenshotSide, .MaxPixels = kMaxScreenshotPixels});
  if (!img) return core::fail(img.error());
  // The pixel buffer is moved out; Layout is still readable afterwards.
  Image out{.Width = img->Width, .Height = img->Height, .Pixels = std::move(img->Pixels)};
  switch (img->Layout) {
    case core::PngLayout::Gray8:
      out.Format = screenmask::PixelFormat::Gray8;
      break;
    case core::PngLayout::Rgb8:
      out.Format = screenmask::PixelFormat::Rgb8;
      break;
    case core::PngLayout::Rgba8:
      out.Format = screenmask::PixelFormat::Rgba8;
      break;
  }
  return out;
}

}  // namespace camblur
