// The paint windows of a calibration: one frameless, keep-above window per connected display,
// covering it whole, cursor hidden, filled with one solid colour.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "companion/app.h"
#include "core/error.h"

namespace platform::gtk {

// Runs fn on the thread that owns GTK and waits for it; false when that thread no longer runs
// (fn then never runs).
using RunOnGtk = std::function<bool(std::function<void()>)>;

using companion::kPaintTitle;

// Opens a black window on every display GDK lists. Call from any thread but the GTK one; every
// GTK call goes through run.
core::Result<std::unique_ptr<companion::ScreenPainter>> openPainter(RunOnGtk run);

// A GTK main loop on a thread of its own, for a process whose own loop is not GTK's (the
// browser shell): the display list and the paint windows go through it. Started on first use;
// null when no display can be opened. Lives until the process ends.
class GtkThread {
 public:
  static GtkThread* get();
  bool run(std::function<void()> fn);

 private:
  GtkThread() = default;
};

// The display list and the paint windows through the GTK thread (for shells without GTK).
std::vector<companion::Display> displaysOnGtkThread();
core::Result<std::unique_ptr<companion::ScreenPainter>> openPainterOnGtkThread();

}  // namespace platform::gtk
