/*
 * Decodes PNG screenshots with both size limits passed along, so callers cannot leave them out.
 */
#include "obsclient/screenshot.h"

namespace obsclient {

core::Result<core::PngImage> decodeScreenshot(std::string_view png) {
  return core::decodePng(png, core::PngDecodeTo::Narrowest,
                         {.MaxSide = kMaxScreenshotSide, .MaxPixels = kMaxScreenshotPixels});
}

}  // namespace obsclient
