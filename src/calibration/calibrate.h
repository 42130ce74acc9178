// Finding a display in a camera's view: the display is painted green, then magenta, a screenshot
// of the camera's source is taken through OBS after each, and the region that changed between
// the two is the display.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "calibration/image.h"
#include "core/context.h"
#include "core/error.h"
#include "obsclient/obs.h"
#include "screenmask/compute.h"

namespace calibration {

// Wait between painting a display and taking the screenshot.
inline constexpr std::chrono::milliseconds kSettle{1200};

// An RGBA colour of four 8-bit channels.
struct Colour {
  uint8_t R = 0, G = 0, B = 0, A = 255;
  bool operator==(const Colour&) const = default;
};
inline constexpr Colour Green{0, 255, 0, 255};
inline constexpr Colour Magenta{255, 0, 255, 255};
inline constexpr Colour Black{0, 0, 0, 255};

// Colours a whole display for the calibration (the screen painter).
class Painter {
 public:
  virtual ~Painter() = default;
  virtual core::Status Paint(const std::string& screenID, Colour colour) = 0;
};

// Result of Calibrate: the mask (255 = screen), the frame taken while the display was green and
// the detection's figures.
struct Detection {
  screenmask::Mask Mask;
  Image Frame;
  screenmask::Stats Stats;
};

// Paints the display green and magenta, takes a screenshot of the source after each kSettle,
// paints it black and detects the display in the two frames. The context cancels the waits only.
core::Result<Detection> Calibrate(const core::Context& ctx, obsclient::Client& client,
                                  Painter& painter, const std::string& source,
                                  const std::string& screenID);

}  // namespace calibration
