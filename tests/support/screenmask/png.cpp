/*
 * Encodes a frame or a mask as PNG and writes it to a path. Both overloads end in writeBytes,
 * which returns an encoding error before it touches the disk.
 */
#include "support/screenmask/png.h"

#include "core/files.h"
#include "core/png.h"

namespace screenmask::testsupport {

namespace {

core::Status writeBytes(const std::string& path, const core::Result<std::string>& png) {
  if (!png) return core::fail(png.error());
  // A bare name or a file directly under the root needs no folder.
  if (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0)
    if (auto s = core::makeDirs(path.substr(0, slash), 0755); !s) return s;
  return core::writeFileAtomic(path, *png, 0644);
}

}  // namespace

core::Status writePng(const std::string& path, const Frame& frame) {
  std::vector<uint8_t> rgba(static_cast<size_t>(frame.width) * frame.height * 4);
  for (int y = 0; y < frame.height; ++y)
    for (int x = 0; x < frame.width; ++x) {
      Rgba c = frame.at(x, y);
      // Rows are packed without padding: at width 4, pixel (1, 2) starts at byte (2 * 4 + 1) * 4 =
      // 36.
      uint8_t* p = &rgba[(static_cast<size_t>(y) * frame.width + x) * 4];
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
    }
  return writeBytes(path, core::encodePng(rgba, frame.width, frame.height, core::PngLayout::Rgba8));
}

core::Status writePng(const std::string& path, const Mask& mask) {
  return writeBytes(path,
                    core::encodePng(mask.pix, mask.width, mask.height, core::PngLayout::Gray8));
}

}  // namespace screenmask::testsupport
