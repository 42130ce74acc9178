// Handing work to the GTK main loop from any thread.
#pragma once

#include <functional>

namespace platform::gtk {

// Queues fn on the default main context (never runs it on the calling thread, so callers on
// workers never touch GTK even before the loop runs).
void post(std::function<void()> fn);

}  // namespace platform::gtk
