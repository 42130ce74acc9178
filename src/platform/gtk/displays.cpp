/*
 * Builds a fresh list of the monitors on GDK's default display, with an id, a label, the geometry
 * and the primary flag for each. The X11 output name is looked up first; the id and the label then
 * fall back separately through whatever names are left. Without a default display the list is
 * empty.
 */
#include "platform/gtk/displays.h"

#include <map>
#include <string>

#include <X11/extensions/Xrandr.h>
#include <fmt/format.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

namespace platform::gtk {

namespace {

std::string connectorName(GdkDisplay* display, GdkMonitor* monitor) {
  if (!GDK_IS_X11_DISPLAY(display)) return {};
  RROutput output = gdk_x11_monitor_get_output(monitor);
  if (output == 0) return {};
  Display* xd = gdk_x11_display_get_xdisplay(display);
  // The Current variant returns what the X server already knows and does not probe the hardware
  // again.
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(xd, DefaultRootWindow(xd));
  if (res == nullptr) return {};
  std::string name;
  if (XRROutputInfo* info = XRRGetOutputInfo(xd, res, output)) {
    name.assign(info->name, info->nameLen);
    XRRFreeOutputInfo(info);
  }
  XRRFreeScreenResources(res);
  return name;
}

std::string text(const char* s) {
  return s != nullptr ? std::string(s) : std::string();
}

}  // namespace

std::vector<companion::Display> listDisplays() {
  std::vector<companion::Display> out;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return out;
  std::map<std::string, int> seen;
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    if (m == nullptr) continue;
    std::string maker = text(gdk_monitor_get_manufacturer(m));
    std::string model = text(gdk_monitor_get_model(m));
    std::string connector = connectorName(display, m);
    std::string id = connector;
    if (id.empty() && !(maker.empty() && model.empty())) {
      id = maker.empty() ? model : model.empty() ? maker : maker + " " + model;
    }
    // Counts from one by place in GDK's list, skipped monitors included: index 1 gives
    // "monitor-2".
    if (id.empty()) id = fmt::format("monitor-{}", i + 1);
    // The count is kept under the id without its suffix, so three monitors called "A" become "A",
    // "A#2" and "A#3".
    if (int count = ++seen[id]; count > 1) id += fmt::format("#{}", count);

    companion::Display d;
    d.id = id;
    // The label prefers the model to the connector, the reverse of the id, and may repeat.
    d.name = !model.empty()       ? model
             : !connector.empty() ? connector
                                  : fmt::format("Display {}", i + 1);
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    d.x = g.x;
    d.y = g.y;
    d.width = g.width;
    d.height = g.height;
    d.primary = gdk_monitor_is_primary(m);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace platform::gtk
