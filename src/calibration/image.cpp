/*
 * Turns a decoded PNG into the picture the detection reads, by mapping its layout to the matching
 * pixel format.
 */
#include "calibration/image.h"

namespace calibration {

screenmask::Frame Image::frame() const {
  return screenmask::Frame::packed(Pixels.data(), Width, Height, Format);
}

Image fromPng(core::PngImage img) {
  Image out{.Width = img.Width, .Height = img.Height, .Pixels = std::move(img.Pixels)};
  // There is no default case: without a match, Format would stay at Image's initial Rgba8.
  switch (img.Layout) {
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

}  // namespace calibration
