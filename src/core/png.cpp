/*
 * Converts between packed 8-bit pixel rows and PNG files in memory through libspng. Each direction
 * works on its own context, which a unique_ptr frees on every return path, and turns library codes
 * into "png: " errors. Decoding depends on its order of calls: limits are set before the header is
 * read, and the header is checked before the pixel vector is sized.
 */
#include "core/png.h"

#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <spng.h>

namespace core {

namespace {

using SpngCtx = std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)>;

Error pngError(int code) {
  return Error(fmt::format("png: {}", spng_strerror(code)));
}

uint8_t colourType(PngLayout l) {
  switch (l) {
    case PngLayout::Gray8:
      return SPNG_COLOR_TYPE_GRAYSCALE;
    case PngLayout::Rgb8:
      return SPNG_COLOR_TYPE_TRUECOLOR;
    case PngLayout::Rgba8:
      // Leaves the switch for the shared return below, which also serves values outside the
      // enumerators.
      break;
  }
  return SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
}

}  // namespace

Result<std::string> encodePng(std::span<const uint8_t> pixels, int width, int height,
                              PngLayout layout) {
  if (width <= 0 || height <= 0) return failf("png: no pixels in a {}x{} image", width, height);
  // Widening each factor first avoids int overflow: 30000 x 30000 RGBA needs 3.6 billion bytes,
  // more than a 32-bit int holds.
  const size_t size = static_cast<size_t>(width) * static_cast<size_t>(height) *
                      static_cast<size_t>(bytesPerPixel(layout));
  if (pixels.size() < size)
    return failf("png: {} bytes of pixels for a {}x{} image, want {}", pixels.size(), width, height,
                 size);
  SpngCtx ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  if (!ctx) return fail("png: out of memory");
  // Must precede encoding, since spng_get_png_buffer below works only for a context that encodes
  // to memory.
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(width);
  ihdr.height = static_cast<uint32_t>(height);
  ihdr.bit_depth = 8;
  ihdr.color_type = colourType(layout);
  if (int r = spng_set_ihdr(ctx.get(), &ihdr)) return fail(pngError(r));
  // SPNG_FMT_PNG takes the pixels in the header's own format, so colourType and bytesPerPixel have
  // to agree. Only size bytes are passed; a longer span's surplus is ignored.
  if (int r = spng_encode_image(ctx.get(), pixels.data(), size, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE))
    return fail(pngError(r));
  size_t len = 0;
  int err = 0;
  // The library hands over ownership of a malloc'd buffer, hence std::free once the bytes are
  // copied into the string.
  std::unique_ptr<void, decltype(&std::free)> buf(spng_get_png_buffer(ctx.get(), &len, &err),
                                                  std::free);
  if (!buf) return fail(pngError(err));
  return std::string(static_cast<const char*>(buf.get()), len);
}

Result<PngImage> decodePng(std::string_view png, PngDecodeTo to, const PngLimits& limits) {
  SpngCtx ctx(spng_ctx_new(0), spng_ctx_free);
  if (!ctx) return fail("png: out of memory");
  spng_set_image_limits(ctx.get(), static_cast<uint32_t>(limits.MaxSide),
                        static_cast<uint32_t>(limits.MaxSide));
  // Text and other ancillary chunks are never needed: a bound on what they may take.
  spng_set_chunk_limits(ctx.get(), 1u << 20, 8u << 20);
  // A bad checksum fails the decode even in an ancillary chunk, rather than dropping that chunk.
  spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  if (int r = spng_set_png_buffer(ctx.get(), png.data(), png.size())) return fail(pngError(r));
  spng_ihdr ihdr{};
  if (int r = spng_get_ihdr(ctx.get(), &ihdr)) {
    if (r == SPNG_EWIDTH || r == SPNG_EHEIGHT || r == SPNG_EUSER_WIDTH || r == SPNG_EUSER_HEIGHT)
      return fail("png: image too large");
    return fail(pngError(r));
  }
  // Multiplied in 64 bits because a caller may raise MaxSide: 70000 x 70000 does not fit in 32.
  const int64_t pixels = int64_t{ihdr.width} * int64_t{ihdr.height};
  if (ihdr.width > static_cast<uint32_t>(limits.MaxSide) ||
      ihdr.height > static_cast<uint32_t>(limits.MaxSide) || pixels > limits.MaxPixels)
    return failf("png: image of {}x{} pixels is too large", ihdr.width, ihdr.height);

  PngImage img{.Width = static_cast<int>(ihdr.width), .Height = static_cast<int>(ihdr.height)};
  int format = SPNG_FMT_RGBA8;
  int flags = SPNG_DECODE_TRNS;
  if (to == PngDecodeTo::Narrowest) {
    spng_trns trns{};
    // A tRNS chunk marks colours or palette entries as transparent, which grey or RGB output would
    // lose. Such files, those with an alpha channel and those above 8 bits keep the RGBA default
    // set above.
    const bool hasTrns = spng_get_trns(ctx.get(), &trns) == 0;
    if (ihdr.bit_depth <= 8 && !hasTrns && ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE) {
      format = SPNG_FMT_G8;
      flags = 0;
      img.Layout = PngLayout::Gray8;
    } else if (ihdr.bit_depth <= 8 && !hasTrns &&
               (ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR ||
                ihdr.color_type == SPNG_COLOR_TYPE_INDEXED)) {
      format = SPNG_FMT_RGB8;
      flags = 0;
      img.Layout = PngLayout::Rgb8;
    }
  }
  size_t size = 0;
  if (int r = spng_decoded_image_size(ctx.get(), format, &size)) return fail(pngError(r));
  img.Pixels.resize(size);
  if (int r = spng_decode_image(ctx.get(), img.Pixels.data(), size, format, flags))
    return fail(pngError(r));
  return img;
}

}  // namespace core
