// Starting GTK, and handing work to the GTK main loop from any thread.
#pragma once

#include <functional>

namespace platform::gtk {

// gtk_init_check for the desktop shell, which draws nothing with GL; false when no display can
// be opened. Call before other threads run: it sets and removes an environment variable.
bool initGtk();

// Queues fn on the default main context (never runs it on the calling thread, so callers on
// workers never touch GTK even before the loop runs).
void post(std::function<void()> fn);

}  // namespace platform::gtk
