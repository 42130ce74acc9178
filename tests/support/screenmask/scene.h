// A synthetic but camera-like pair of frames: a room with a display seen at an angle, painted
// green in the first frame and magenta in the second.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "screenmask/frame.h"

namespace screenmask::testsupport {

struct PointF {
  double x = 0, y = 0;
};

// The two frames (packed RGBA8, opaque) and where the painted display is.
//
// The room: a wall with uneven light and texture, a desk, a bookshelf and a plant, a window
// whose pane is clipped to white in both frames (about 2.6 % of the frame), vignetting, and
// sensor noise drawn afresh for each frame. The display is a quadrilateral in perspective
// behind a dark bezel; its light spills faintly onto what is around it. In front of it a head
// and a microphone stand hide parts of its lower edge (never a corner).
struct Scene {
  int width = 0, height = 0;
  std::vector<uint8_t> a, b;      // first colour (green), second colour (magenta)
  std::array<PointF, 4> display;  // corners, clockwise on screen, in pixel coordinates
  PointF occluderCentre;          // the head in front of the display
  double occluderRadiusX = 0, occluderRadiusY = 0;

  Frame frameA() const { return Frame::packed(a.data(), width, height, PixelFormat::Rgba8); }
  Frame frameB() const { return Frame::packed(b.data(), width, height, PixelFormat::Rgba8); }
  // Whether the centre of pixel (x, y) lies inside the display's quadrilateral.
  bool onDisplay(int x, int y) const;
};

Scene makeScene(int width, int height, uint64_t seed = 1);

}  // namespace screenmask::testsupport
