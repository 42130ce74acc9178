// Entry point of the desktop shell module (see platform/desktop_module.h).
#include "platform/desktop_module.h"
#include "platform/gtk/desktop.h"
#include "platform/gtk/painter.h"

namespace {

// Hands the new shell over as its platform::Shell base, or passes the error on.
core::Result<std::unique_ptr<platform::Shell>> create(const companion::Services& services) {
  auto shell = platform::gtk::DesktopShell::create(services);
  if (!shell) return core::fail(shell.error());
  return std::unique_ptr<platform::Shell>(std::move(*shell));
}

}  // namespace

// The C name and default visibility let a loader find this by name. The table is static: the
// caller must not free it, and it lasts as long as the module stays loaded.
extern "C" __attribute__((visibility("default"))) const platform::DesktopApi* qorv_desktop_api() {
  static const platform::DesktopApi api{&platform::gtk::displayAvailable, &create,
                                        &platform::gtk::displaysOnGtkThread,
                                        &platform::gtk::openPainterOnGtkThread};
  return &api;
}
