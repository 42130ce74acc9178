// The calibration's files: masks and the frames they were found in, as PNG files, and the preview
// that shows a mask over its frame.
#pragma once

#include <string>

#include "calibration/image.h"
#include "core/error.h"
#include "screenmask/frame.h"

namespace companion {

// Width the mask preview is scaled down to (by a whole-number step).
inline constexpr int kPreviewWidth = 480;

// PNG files of masks and frames (mode 0600, replacing a file of that name).
core::Status writePNG(const std::string& path, const screenmask::Mask& mask);
core::Status writePNG(const std::string& path, const calibration::Image& image);
core::Result<calibration::Image> readPNG(const std::string& path);
// The frame scaled down to about kPreviewWidth, pixels outside the mask at a third of their
// brightness, as a PNG data URL.
core::Result<std::string> preview(const std::string& frameFile, const std::string& maskFile);

}  // namespace companion
