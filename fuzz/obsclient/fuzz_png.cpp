// Screenshot payloads: decoding never crashes, never allocates for an image above the limits,
// and a decoded image has exactly the pixels its size says.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "calibration/image.h"
#include "obsclient/screenshot.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto img =
      obsclient::decodeScreenshot(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!img) {
    require(img.error().text().starts_with("png: "));
    return 0;
  }
  require(img->Width > 0 && img->Height > 0);
  require(int64_t{img->Width} * img->Height <= obsclient::kMaxScreenshotPixels);
  require(img->Pixels.size() ==
          size_t(img->Width) * size_t(img->Height) * size_t(core::bytesPerPixel(img->Layout)));
  require(calibration::fromPng(std::move(*img)).frame().readable());
  return 0;
}
