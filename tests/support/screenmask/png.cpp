/*
 * Turns pixel buffers into PNG bytes in memory and writes them to files. Both writePng() overloads
 * prepare packed 8-bit pixels, pass them through encodePng() and leave the folder and the file to
 * writeBytes(). Errors travel back as results, and an encoding error is returned before the disk
 * is touched.
 */
#include "support/screenmask/png.h"

#include <cstdlib>
#include <memory>

#include <spng.h>

#include "core/files.h"

namespace screenmask::testsupport {

core::Result<std::string> encodePng(const uint8_t* pix, int width, int height, int channels) {
  // Any channel count other than 1 and 3 is treated as RGBA.
  uint8_t colour = channels == 1   ? SPNG_COLOR_TYPE_GRAYSCALE
                   : channels == 3 ? SPNG_COLOR_TYPE_TRUECOLOR
                                   : SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER),
                                                          &spng_ctx_free);
  if (!ctx) return core::fail("png: out of memory");
  // Has to be set before encoding; spng_get_png_buffer() below depends on it.
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(width);
  ihdr.height = static_cast<uint32_t>(height);
  ihdr.bit_depth = 8;
  ihdr.color_type = colour;
  if (int e = spng_set_ihdr(ctx.get(), &ihdr)) return core::failf("png: {}", spng_strerror(e));
  // The cast comes first so that the product is computed in size_t. A 640 x 480 RGB image gives
  // 921600 bytes.
  size_t len = static_cast<size_t>(width) * height * channels;
  if (int e = spng_encode_image(ctx.get(), pix, len, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE))
    return core::failf("png: {}", spng_strerror(e));
  int err = 0;
  size_t outLen = 0;
  void* out = spng_get_png_buffer(ctx.get(), &outLen, &err);
  if (out == nullptr) return core::failf("png: {}", spng_strerror(err));
  std::string bytes(static_cast<const char*>(out), outLen);
  // The buffer now belongs to the caller and comes from malloc, so it is freed here after the
  // copy.
  std::free(out);
  return bytes;
}

namespace {

core::Status writeBytes(const std::string& path, const core::Result<std::string>& png) {
  if (!png) return core::fail(png.error());
  // "out/a.png" creates "out"; "a.png" and "/a.png" have no folder to create.
  if (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0)
    if (auto s = core::makeDirs(path.substr(0, slash), 0755); !s) return s;
  return core::writeFileAtomic(path, *png, 0644);
}

}  // namespace

core::Status writePng(const std::string& path, const Frame& frame) {
  std::vector<uint8_t> rgba(static_cast<size_t>(frame.width) * frame.height * 4);
  for (int y = 0; y < frame.height; ++y)
    for (int x = 0; x < frame.width; ++x) {
      // Read through at() and stored in a fixed R, G, B, A order, so the PNG does not depend on
      // how the frame lays out its pixels.
      Rgba c = frame.at(x, y);
      uint8_t* p = &rgba[(static_cast<size_t>(y) * frame.width + x) * 4];
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
    }
  return writeBytes(path, encodePng(rgba.data(), frame.width, frame.height, 4));
}

core::Status writePng(const std::string& path, const Mask& mask) {
  // The mask's bytes are used directly, one grey byte per pixel in rows without padding.
  return writeBytes(path, encodePng(mask.pix.data(), mask.width, mask.height, 1));
}

}  // namespace screenmask::testsupport
