// Mask and frame files, and the preview that shows a mask over its frame.
#include <spng.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "companion/camera_worker.h"
#include "core/crypto.h"
#include "core/files.h"

namespace companion {

namespace {

// Frames are camera pictures; anything larger than this is not one of ours.
constexpr size_t kMaxPngFileBytes = 256u << 20;
// At this limit an RGBA picture takes 16384 * 16384 * 4 bytes, which is 1 GiB.
constexpr uint32_t kMaxPngSide = 16384;

using SpngCtx = std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)>;

// Encodes 8-bit samples to a PNG in memory. The pixels must be packed rows without padding, and
// pix must hold rowBytes * height bytes. A width or height of zero is refused by libspng when the
// header is set.
core::Result<std::string> encode(const uint8_t* pix, int width, int height, uint8_t colourType,
                                 size_t rowBytes) {
  SpngCtx ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  if (!ctx) return core::fail("png: out of memory");
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(width);
  ihdr.height = static_cast<uint32_t>(height);
  ihdr.bit_depth = 8;
  ihdr.color_type = colourType;
  if (int r = spng_set_ihdr(ctx.get(), &ihdr)) return core::failf("png: {}", spng_strerror(r));
  size_t size = rowBytes * static_cast<size_t>(height);
  if (int r = spng_encode_image(ctx.get(), pix, size, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE))
    return core::failf("png: {}", spng_strerror(r));
  size_t len = 0;
  int err = 0;
  // The caller owns this buffer once it is handed over. libspng allocated it with malloc, so it is
  // released with free after the copy into the string.
  void* buf = spng_get_png_buffer(ctx.get(), &len, &err);
  if (buf == nullptr) return core::failf("png: {}", spng_strerror(err));
  std::string out(static_cast<const char*>(buf), len);
  std::free(buf);
  return out;
}

// Takes the encoder's result whole, so that an encoding error gains the file name and leaves an
// existing file at that path untouched.
core::Status writeEncoded(const std::string& path, core::Result<std::string> png) {
  if (!png) return core::fail(png.error().wrap(fmt::format("write {}", path)));
  return core::writeFileAtomic(path, *png, 0600);
}

// Reads pixel i as four bytes, which is the layout readPNG produces. The weights add up to 65536
// and the 32768 rounds to nearest, so white (255, 255, 255) gives exactly 255.
uint8_t grey(const camblur::Image& img, size_t i) {
  const uint8_t* p = img.Pixels.data() + i * 4;
  // The luminance weights of the usual colour-to-grey conversion (16-bit fixed point).
  return static_cast<uint8_t>((19595u * p[0] + 38470u * p[1] + 7471u * p[2] + 32768u) >> 16);
}

}  // namespace

// One byte per pixel, so a row is as long as the mask is wide; mask.pix must hold width * height
// bytes.
core::Status writePNG(const std::string& path, const screenmask::Mask& mask) {
  return writeEncoded(path, encode(mask.pix.data(), mask.width, mask.height,
                                   SPNG_COLOR_TYPE_GRAYSCALE, static_cast<size_t>(mask.width)));
}

core::Status writePNG(const std::string& path, const camblur::Image& image) {
  uint8_t type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (image.Format == screenmask::PixelFormat::Gray8) type = SPNG_COLOR_TYPE_GRAYSCALE;
  if (image.Format == screenmask::PixelFormat::Rgb8) type = SPNG_COLOR_TYPE_TRUECOLOR;
  // The type chosen above defaults to RGBA, so any other layout has to be stopped here or it would
  // be written under the wrong header.
  if (image.Format != screenmask::PixelFormat::Gray8 &&
      image.Format != screenmask::PixelFormat::Rgb8 &&
      image.Format != screenmask::PixelFormat::Rgba8) {
    return core::failf("write {}: unsupported pixel layout", path);
  }
  size_t row = static_cast<size_t>(image.Width) *
               static_cast<size_t>(screenmask::bytesPerPixel(image.Format));
  // The encoder reads row * Height bytes without knowing the vector's size. A 640 x 480 Rgb8 image
  // needs 1920 * 480 = 921600.
  if (image.Pixels.size() < row * static_cast<size_t>(image.Height))
    return core::failf("write {}: image data too short", path);
  return writeEncoded(path, encode(image.Pixels.data(), image.Width, image.Height, type, row));
}

// Decodes to RGBA8 whatever the file's own colour type is. A greyscale mask thus comes back with
// equal red, green and blue, and frames and masks can be indexed alike.
core::Result<camblur::Image> readPNG(const std::string& path) {
  auto bytes = core::readFile(path, kMaxPngFileBytes);
  if (!bytes) return core::fail(bytes.error());
  SpngCtx ctx(spng_ctx_new(0), spng_ctx_free);
  if (!ctx) return core::fail("png: out of memory");
  // Set before the header is read, so an oversized picture fails there and not at the allocation
  // below.
  spng_set_image_limits(ctx.get(), kMaxPngSide, kMaxPngSide);
  // A checksum mismatch is an error in critical and ancillary chunks alike, so a damaged file is
  // reported.
  spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  auto bad = [&](int r) { return core::failf("read {}: png: {}", path, spng_strerror(r)); };
  if (int r = spng_set_png_buffer(ctx.get(), bytes->data(), bytes->size())) return bad(r);
  spng_ihdr ihdr{};
  if (int r = spng_get_ihdr(ctx.get(), &ihdr)) return bad(r);
  size_t size = 0;
  if (int r = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size)) return bad(r);
  camblur::Image img;
  img.Width = static_cast<int>(ihdr.width);
  img.Height = static_cast<int>(ihdr.height);
  img.Format = screenmask::PixelFormat::Rgba8;
  img.Pixels.resize(size);
  if (int r =
          spng_decode_image(ctx.get(), img.Pixels.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS))
    return bad(r);
  return img;
}

// Shows the frame at full brightness where the mask marks the screen and darkened elsewhere, as a
// data URL the UI can use directly as an image source.
core::Result<std::string> preview(const std::string& frameFile, const std::string& maskFile) {
  auto frame = readPNG(frameFile);
  if (!frame) return core::fail(frame.error());
  auto mask = readPNG(maskFile);
  if (!mask) return core::fail(mask.error());
  // Integer division: a frame 2.5 times kPreviewWidth wide gets step 2, so the preview may be
  // wider than kPreviewWidth, but less than twice. A narrower frame would give 0, hence the
  // minimum of 1.
  const int step = std::max(1, frame->Width / kPreviewWidth);
  const int w = frame->Width / step;
  const int h = frame->Height / step;
  std::vector<uint8_t> out(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Takes the top left pixel of each step x step block. As w and h are rounded down, sx and sy
      // stay inside the frame.
      const int sx = step * x, sy = step * y;
      const uint8_t* src = frame->Pixels.data() + (static_cast<size_t>(sy) * frame->Width + sx) * 4;
      uint8_t* dst = out.data() + (static_cast<size_t>(y) * w + x) * 4;
      // A point outside the mask counts as not screen.
      bool screen = sx < mask->Width && sy < mask->Height &&
                    grey(*mask, static_cast<size_t>(sy) * mask->Width + sx) > 127;
      // Outside the screen each colour drops to a third, 90 to 30 for example; alpha is kept.
      for (int c = 0; c < 3; ++c) dst[c] = screen ? src[c] : static_cast<uint8_t>(src[c] / 3);
      dst[3] = src[3];
    }
  }
  auto png = encode(out.data(), w, h, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, static_cast<size_t>(w) * 4);
  if (!png) return core::fail(png.error());
  return "data:image/png;base64," + core::base64Encode(*png);
}

}  // namespace companion
