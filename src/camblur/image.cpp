/*
 * Turns the PNG bytes of a screenshot into packed 8-bit pixels for the mask detection. decodePNG
 * gives the decoder its limits before any input, reads the header, refuses oversized images and
 * only then picks a pixel layout and decodes the whole picture at once. Image::frame() passes the
 * result on as a screenmask::Frame. Failures come back as error texts.
 */
#include "camblur/image.h"

#include <memory>

#include <fmt/format.h>
#include <spng.h>

namespace camblur {

screenmask::Frame Image::frame() const {
  return screenmask::Frame::packed(Pixels.data(), Width, Height, Format);
}

core::Result<Image> decodePNG(std::string_view png) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
  if (!ctx) return core::fail("png: out of memory");
  // Bounds on what a damaged or hostile file can make the decoder allocate.
  spng_set_image_limits(ctx.get(), maxScreenshotSide, maxScreenshotSide);
  spng_set_chunk_limits(ctx.get(), 1u << 20, 8u << 20);
  spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  if (int r = spng_set_png_buffer(ctx.get(), png.data(), png.size()))
    return core::failf("png: {}", spng_strerror(r));
  spng_ihdr ihdr{};
  if (int r = spng_get_ihdr(ctx.get(), &ihdr)) {
    if (r == SPNG_EWIDTH || r == SPNG_EHEIGHT || r == SPNG_EUSER_WIDTH || r == SPNG_EUSER_HEIGHT)
      return core::fail("png: image too large");
    return core::failf("png: {}", spng_strerror(r));
  }
  // 64-bit, because the product is formed before the sides are checked. 7680x4320 gives 33,177,600
  // and passes; 16384x16384 has permitted sides but 268,435,456 pixels and is refused.
  const int64_t pixels = int64_t{ihdr.width} * int64_t{ihdr.height};
  if (ihdr.width > static_cast<uint32_t>(maxScreenshotSide) ||
      ihdr.height > static_cast<uint32_t>(maxScreenshotSide) || pixels > maxScreenshotPixels)
    return core::failf("png: image of {}x{} pixels is too large", ihdr.width, ihdr.height);

  spng_trns trns{};
  const bool hasTrns = spng_get_trns(ctx.get(), &trns) == 0;
  Image img{.Width = static_cast<int>(ihdr.width), .Height = static_cast<int>(ihdr.height)};
  int fmt = SPNG_FMT_RGBA8;
  int flags = SPNG_DECODE_TRNS;
  // Grey and RGB output need at most 8 bits per channel and no tRNS chunk. All else, such as
  // 16-bit grey, keeps the RGBA8 default.
  if (ihdr.bit_depth <= 8 && !hasTrns && ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE) {
    fmt = SPNG_FMT_G8;
    flags = 0;
    img.Format = screenmask::PixelFormat::Gray8;
  } else if (ihdr.bit_depth <= 8 && !hasTrns &&
             (ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR ||
              ihdr.color_type == SPNG_COLOR_TYPE_INDEXED)) {
    fmt = SPNG_FMT_RGB8;
    flags = 0;
    img.Format = screenmask::PixelFormat::Rgb8;
  }
  size_t size = 0;
  if (int r = spng_decoded_image_size(ctx.get(), fmt, &size))
    return core::failf("png: {}", spng_strerror(r));
  img.Pixels.resize(size);
  if (int r = spng_decode_image(ctx.get(), img.Pixels.data(), size, fmt, flags))
    return core::failf("png: {}", spng_strerror(r));
  return img;
}

}  // namespace camblur
