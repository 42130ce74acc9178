// What the coordinator and the services ask of the application shell. The desktop shell
// (GTK/WebKitGTK) and the browser shell implement it; tests use a recording implementation.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "calibration/calibrate.h"
#include "core/error.h"
#include "core/json.h"

namespace companion {

struct FileFilter {
  std::string name;                   // "Oodle DLL (oo2core_*_win64.dll)"
  std::vector<std::string> patterns;  // "*.dll"
};

// One display of the computer.
struct Display {
  std::string id;  // stable per machine (connector/model based)
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;  // bounds in screen coordinates
  bool primary = false;
};

// The title of every paint window.
inline constexpr const char* kPaintTitle = "qorv companion — calibrating";

// The full-screen windows of one calibration, one per connected display, each named "paint-" +
// the display's id. Paint colours one display; Close (also the destructor) uncovers them all.
class ScreenPainter : public calibration::Painter {
 public:
  // "display \"<id>\" is not connected" when no window covers that display.
  core::Status Paint(const std::string& screenID, calibration::Colour colour) override = 0;
  virtual void Close() = 0;
};

class App {
 public:
  virtual ~App() = default;

  // One named event with exactly one payload value to the UI. Never called under a lock.
  virtual void emit(std::string_view event, const core::Json& payload) = 0;

  // The main window ("main").
  virtual void showMain() = 0;  // show and focus
  virtual void hideMain() = 0;

  // The tray icon: watching (teal) or idle (dim).
  virtual void setTrayWatching(bool watching) = 0;

  // File dialogs; an empty path when cancelled. `startAt` is where the dialog opens (the
  // field's current folder or file; empty: the dialog's own choice).
  virtual core::Result<std::string> pickDirectory(std::string_view title,
                                                  std::string_view startAt = {}) = 0;
  virtual core::Result<std::string> pickFile(std::string_view title,
                                             const std::vector<FileFilter>& filters,
                                             std::string_view startAt = {}) = 0;

  // Opens an http/https address in the default browser; other schemes are refused.
  virtual core::Status openURL(std::string_view url) = 0;

  virtual std::vector<Display> displays() = 0;

  // Covers every connected display with a black full-screen window (calibration). Shells
  // without windows refuse with a clear error.
  virtual core::Result<std::unique_ptr<ScreenPainter>> openPainter() {
    return core::fail("this shell cannot cover the displays (no desktop session)");
  }

  // Ends the main loop.
  virtual void quit() = 0;
};

}  // namespace companion
