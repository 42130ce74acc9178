/*
 * Fills displays with a solid colour by covering each with a borderless GTK window. openPainter
 * builds the windows through the run function it is given and hands them to a GtkPainter, whose
 * Paint and Close send their GTK work the same way and wait for it. The window records are shared
 * between the painter and the signal handlers of the windows, so a record lasts until both have
 * let go. GtkThread supplies such a run function where the process has no GTK loop, and the last
 * two functions go through it.
 */
#include "platform/gtk/painter.h"

#include <gtk/gtk.h>

#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/error.h"
#include "platform/gtk/displays.h"
#include "platform/gtk/mainloop.h"

namespace platform::gtk {

namespace {

// One window and its colour; touched only on the GTK thread.
struct PaintWindow {
  GtkWidget* widget = nullptr;
  calibration::Colour colour = calibration::Black;
};

gboolean draw(GtkWidget*, cairo_t* cr, gpointer data) {
  const auto& c = (*static_cast<std::shared_ptr<PaintWindow>*>(data))->colour;
  // SOURCE replaces what is there instead of blending with it.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  // Cairo takes channels from 0 to 1: 255 becomes 1.0 and 51 becomes 0.2.
  cairo_set_source_rgb(cr, c.R / 255.0, c.G / 255.0, c.B / 255.0);
  cairo_paint(cr);
  return TRUE;
}

// The monitor whose geometry is this display's, for a fullscreen request to a window manager.
int monitorIndex(const companion::Display& d) {
  GdkDisplay* display = gdk_display_get_default();
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkRectangle g;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &g);
    // All four values must match; of two mirrored monitors with the same geometry, the first is
    // returned.
    if (g.x == d.x && g.y == d.y && g.width == d.width && g.height == d.height) return i;
  }
  return -1;
}

std::shared_ptr<PaintWindow> openWindow(const companion::Display& d) {
  auto pw = std::make_shared<PaintWindow>();
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  pw->widget = w;
  std::string name = "paint-" + d.id;
  gtk_widget_set_name(w, name.c_str());
  gtk_window_set_role(GTK_WINDOW(w), name.c_str());
  gtk_window_set_title(GTK_WINDOW(w), kPaintTitle);
  gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(w), TRUE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(w), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(w), FALSE);
  // A window that cannot be resized takes its size request as its size.
  gtk_widget_set_size_request(w, d.width, d.height);
  gtk_window_move(GTK_WINDOW(w), d.x, d.y);
  gtk_widget_set_app_paintable(w, TRUE);
  g_signal_connect_data(
      w, "draw", G_CALLBACK(draw), new std::shared_ptr<PaintWindow>(pw),
      [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<PaintWindow>*>(p); },
      GConnectFlags(0));
  // Only the calibration closes these windows; a close request (Alt+F4) is refused.
  g_signal_connect(w, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) { return gboolean(TRUE); }),
                   nullptr);
  // Clearing the pointer lets Paint report a destroyed window as not connected and keeps Close
  // from destroying it twice.
  g_signal_connect_data(
      w, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
        (*static_cast<std::shared_ptr<PaintWindow>*>(p))->widget = nullptr;
      }),
      new std::shared_ptr<PaintWindow>(pw),
      [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<PaintWindow>*>(p); },
      GConnectFlags(0));
  // With no match (-1) the window keeps the size and position requested above.
  if (int m = monitorIndex(d); m >= 0) {
    gtk_window_fullscreen_on_monitor(GTK_WINDOW(w), gtk_widget_get_screen(w), m);
  }
  gtk_widget_show(w);
  // The GdkWindow exists only once the widget is realized, so the cursor is set after the show.
  if (GdkWindow* gw = gtk_widget_get_window(w)) {
    GdkCursor* blank = gdk_cursor_new_for_display(gdk_window_get_display(gw), GDK_BLANK_CURSOR);
    gdk_window_set_cursor(gw, blank);
    g_object_unref(blank);
  }
  return pw;
}

class GtkPainter : public companion::ScreenPainter {
 public:
  GtkPainter(RunOnGtk run, std::map<std::string, std::shared_ptr<PaintWindow>> wins)
      : run_(std::move(run)), wins_(std::move(wins)) {}
  ~GtkPainter() override { Close(); }

  core::Status Paint(const std::string& screenID, calibration::Colour colour) override {
    std::lock_guard lk(mu_);
    auto it = wins_.find(screenID);
    if (it == wins_.end()) return core::failf("display {} is not connected", core::quote(screenID));
    std::shared_ptr<PaintWindow> pw = it->second;
    bool shown = false;
    // Capturing shown by reference is sound because run returns only after fn has finished, or
    // without ever running it. mu_ stays held meanwhile, so fn must not call back into this
    // painter.
    bool ran = run_([pw, colour, &shown] {
      if (pw->widget == nullptr) return;
      // The colour's own alpha is not used: the window is always opaque.
      pw->colour = {colour.R, colour.G, colour.B, 255};
      // This only queues the redraw; draw picks up the new colour when the GTK loop gets to it,
      // possibly after Paint has returned.
      gtk_widget_queue_draw(pw->widget);
      gdk_display_flush(gtk_widget_get_display(pw->widget));
      shown = true;
    });
    if (!ran) return core::fail("paint windows: the desktop shell has stopped");
    if (!shown) return core::failf("display {} is not connected", core::quote(screenID));
    return {};
  }

  void Close() override {
    std::lock_guard lk(mu_);
    if (wins_.empty()) return;
    // Emptying the map makes a second Close, such as the destructor's, return early, and a later
    // Paint finds no display.
    auto wins = std::move(wins_);
    wins_.clear();
    run_([wins] {
      for (const auto& [id, pw] : wins) {
        if (pw->widget != nullptr) gtk_widget_destroy(pw->widget);
      }
      gdk_display_flush(gdk_display_get_default());
    });
  }

 private:
  std::mutex mu_;
  RunOnGtk run_;
  std::map<std::string, std::shared_ptr<PaintWindow>> wins_;
};

}  // namespace

core::Result<std::unique_ptr<companion::ScreenPainter>> openPainter(RunOnGtk run) {
  std::map<std::string, std::shared_ptr<PaintWindow>> wins;
  bool ran = run([&wins] {
    // Relies on unique ids: a repeated one would replace the record of a window that is still
    // open.
    for (const auto& d : listDisplays()) wins[d.id] = openWindow(d);
    gdk_display_flush(gdk_display_get_default());
  });
  if (!ran) return core::fail("paint windows: the desktop shell has stopped");
  return std::unique_ptr<companion::ScreenPainter>(new GtkPainter(std::move(run), std::move(wins)));
}

GtkThread* GtkThread::get() {
  // Initialised once, with concurrent first callers waiting for the outcome; a failure is kept
  // too, so later calls return null without another try.
  static GtkThread* instance = []() -> GtkThread* {
    auto ready = std::make_shared<std::promise<bool>>();
    auto fut = ready->get_future();
    std::thread([ready] {
      if (!gtk_init_check(nullptr, nullptr)) {
        ready->set_value(false);
        return;
      }
      GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
      // Work posted before the loop starts running simply waits in the default context.
      ready->set_value(true);
      g_main_loop_run(loop);
    }).detach();
    return fut.get() ? new GtkThread() : nullptr;
  }();
  return instance;
}

// Must not be called on the GTK thread: it would wait for work that only that thread can run.
bool GtkThread::run(std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  post([fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  fut.wait();
  return true;
}

std::vector<companion::Display> displaysOnGtkThread() {
  std::vector<companion::Display> list;
  // Without a display the list stays empty.
  if (GtkThread* t = GtkThread::get()) t->run([&list] { list = listDisplays(); });
  return list;
}

core::Result<std::unique_ptr<companion::ScreenPainter>> openPainterOnGtkThread() {
  GtkThread* t = GtkThread::get();
  if (t == nullptr) return core::fail("paint windows: cannot open the display");
  return openPainter([t](std::function<void()> fn) { return t->run(std::move(fn)); });
}

}  // namespace platform::gtk
