// The desktop shell's start-up and lifetime: one GtkApplication per user (another copy is asked
// to show its window), the hold that keeps it running without a window, SIGINT and SIGTERM, the
// main loop and the orderly end. The window, tray and dialogs are in their own files.
#include <glib-unix.h>

#include <csignal>

#include "core/log.h"
#include "platform/gtk/displays.h"
#include "platform/gtk/mainloop.h"
#include "platform/gtk/painter.h"
#include "platform/gtk/shell_impl.h"

namespace platform::gtk {

void DesktopShell::Impl::onActivate() {
  // The first activation is this copy's own start; later ones come from copies launched after it.
  if (++activations > 1) show();
}

void DesktopShell::Impl::finishClosing() {
  closing = true;
  settlePicks("the companion is quitting");
}

bool displayAvailable() {
  return initGtk();
}

DesktopShell::DesktopShell(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

DesktopShell::~DesktopShell() {
  impl_->finishClosing();
  impl_->runner.shutdown(std::chrono::seconds(5));
  impl_->window.reset();  // the window process ends when its channel closes
  if (impl_->indicator != nullptr) g_object_unref(impl_->indicator);
  if (impl_->app != nullptr) g_object_unref(impl_->app);
}

core::Result<std::unique_ptr<DesktopShell>> DesktopShell::create(
    const companion::Services& services) {
  if (!initGtk()) return core::fail("desktop shell: cannot open the display");
  auto impl = std::make_shared<Impl>(services);
  Impl* im = impl.get();
  im->app = gtk_application_new(kAppId, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(
      im->app, "activate",
      G_CALLBACK(+[](GApplication*, gpointer d) { static_cast<Impl*>(d)->onActivate(); }), im);
  GError* err = nullptr;
  if (!g_application_register(G_APPLICATION(im->app), nullptr, &err)) {
    std::string why = err != nullptr ? err->message : "unknown error";
    g_clear_error(&err);
    return core::failf("desktop shell: register {}: {}", kAppId, why);
  }
  if (g_application_get_is_remote(G_APPLICATION(im->app))) {
    core::log::info("already running; showing that copy's window");
    // Sends the activation to the running copy and waits until it has left.
    g_application_run(G_APPLICATION(im->app), 0, nullptr);
    return std::unique_ptr<DesktopShell>();
  }
  // Without a session bus GLib runs every copy as the first one; start-up's lock on the
  // configuration folder keeps one companion per configuration then (platform/instance).
  // Hidden windows and no window at all must not end the application.
  g_application_hold(G_APPLICATION(im->app));
  g_unix_signal_add(
      SIGINT,
      +[](gpointer a) -> gboolean {
        g_application_quit(G_APPLICATION(a));
        return G_SOURCE_CONTINUE;
      },
      im->app);
  g_unix_signal_add(
      SIGTERM,
      +[](gpointer a) -> gboolean {
        g_application_quit(G_APPLICATION(a));
        return G_SOURCE_CONTINUE;
      },
      im->app);
  return std::unique_ptr<DesktopShell>(new DesktopShell(std::move(impl)));
}

core::Status DesktopShell::run() {
  int rc = g_application_run(G_APPLICATION(impl_->app), 0, nullptr);
  impl_->finishClosing();
  // The window goes at once; the shutdown that follows may take a few seconds.
  impl_->window.reset();
  if (rc != 0) return core::failf("desktop shell: main loop ended with status {}", rc);
  return {};
}

bool DesktopShell::drainCalls() {
  impl_->finishClosing();
  return impl_->runner.shutdown(std::chrono::seconds(5));
}

void DesktopShell::quit() {
  impl_->later([](Impl& s) { g_application_quit(G_APPLICATION(s.app)); });
}

std::vector<companion::Display> DesktopShell::displays() {
  auto list = impl_->callOnMain<std::vector<companion::Display>>([] { return listDisplays(); });
  return list ? *list : std::vector<companion::Display>{};
}

core::Result<std::unique_ptr<companion::ScreenPainter>> DesktopShell::openPainter() {
  // The windows live on the main loop; the painter reaches it through callOnMain, which gives
  // up when the shell closes.
  std::weak_ptr<Impl> weak = impl_;
  return platform::gtk::openPainter([weak](std::function<void()> fn) {
    auto self = weak.lock();
    if (!self) return false;
    std::function<bool()> call = [fn] {
      fn();
      return true;
    };
    return self->callOnMain(std::move(call)).has_value();
  });
}

}  // namespace platform::gtk
