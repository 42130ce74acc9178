#include "platform/gtk/mainloop.h"

#include <glib.h>
#include <gtk/gtk.h>

namespace platform::gtk {

bool initGtk() {
  // On opening the display GTK looks for GL-capable visuals, which loads the system's GL driver
  // (with a software renderer some 50 MiB more for the life of the process) unless another GTK
  // program on that display has done it already. The tray, the dialogs and the paint windows
  // never draw with GL, so the search is switched off while GTK starts, and only then: the
  // programs started from here (the window process with its web view, a browser) do not
  // inherit the switch.
  const bool had = g_getenv("GDK_GL") != nullptr;
  if (!had) g_setenv("GDK_GL", "disable", TRUE);
  bool ok = gtk_init_check(nullptr, nullptr);
  if (!had) g_unsetenv("GDK_GL");
  return ok;
}

void post(std::function<void()> fn) {
  auto* p = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      p, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

}  // namespace platform::gtk
