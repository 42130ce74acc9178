// The shell as a calibration sees it, for the camera test and benchmark: the display list and
// the paint windows of the desktop module's GTK thread; events and other requests recorded.
#pragma once

#include <memory>
#include <vector>

#include "platform/gtk/painter.h"
#include "support/companion/recording_app.h"

namespace testsupport {

class PaintingApp : public testsupport::RecordingApp {
 public:
  std::vector<companion::Display> displays() override {
    return platform::gtk::displaysOnGtkThread();
  }
  core::Result<std::unique_ptr<companion::ScreenPainter>> openPainter() override {
    return platform::gtk::openPainterOnGtkThread();
  }
};

}  // namespace testsupport
