// The desktop shell's tray item (AppIndicator on the session bus): the idle and watching icons
// and the menu Show / Flush outbox / Check for updates / Quit.
#include "core/files.h"
#include "core/log.h"
#include "platform/gtk/shell_impl.h"
#include "platform/icons.h"

namespace platform::gtk {

namespace {

constexpr const char* kIdleIcon = "qorv-companion-idle";
constexpr const char* kWatchingIcon = "qorv-companion-watching";

// An AppIndicator that stays a tray item only. Without a tray host on the bus the library
// falls back to a GtkStatusIcon, and that fallback crashes the process in the library's own
// icon-change handler; a desktop without a tray host shows no tray item instead, and one that
// gains a host later gets the item then.
struct TrayOnlyIndicator {
  AppIndicator parent;
};
struct TrayOnlyIndicatorClass {
  AppIndicatorClass parent_class;
};
G_DEFINE_TYPE(TrayOnlyIndicator, tray_only_indicator, APP_INDICATOR_TYPE)

void tray_only_indicator_class_init(TrayOnlyIndicatorClass* k) {
  AppIndicatorClass* indicator = APP_INDICATOR_CLASS(k);
  indicator->fallback = [](AppIndicator*) -> GtkStatusIcon* { return nullptr; };
  indicator->unfallback = [](AppIndicator*, GtkStatusIcon*) {};
}

void tray_only_indicator_init(TrayOnlyIndicator*) {}

}  // namespace

core::Status DesktopShell::Impl::writeIcons() {
  iconDir = std::string(g_get_user_runtime_dir()) + "/qorv-companion";
  if (auto s = core::makeDirs(iconDir, 0700); !s) return s;
  for (auto [state, name] :
       {std::pair{IconState::Idle, kIdleIcon}, std::pair{IconState::Watching, kWatchingIcon}}) {
    auto png = iconPng(state, 32);
    if (!png) return core::fail(png.error());
    if (auto s = core::writeFileAtomic(iconDir + "/" + name + ".png", *png, 0600); !s) return s;
  }
  return {};
}

void DesktopShell::Impl::onTrayConnection(AppIndicator*, gboolean connected, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  self->trayConnected = connected;
  if (!connected) self->noTrayItem();
}

void DesktopShell::createTray(TrayActions actions) {
  Impl* im = impl_.get();
  im->actions = std::move(actions);
  if (auto s = im->writeIcons(); !s) {
    core::log::warn("tray icons", {{"err", s.error()}});
  }
  if (g_application_get_dbus_connection(G_APPLICATION(im->app)) == nullptr) {
    // A tray item lives on the session bus; without one there is nothing to show it.
    im->noTrayItem();
    return;
  }
  // What app_indicator_new_with_path does, with the tray-only type.
  im->indicator = APP_INDICATOR(g_object_new(
      tray_only_indicator_get_type(), "id", "qorv-companion", "category", "ApplicationStatus",
      "icon-name", kIdleIcon, "icon-theme-path", im->iconDir.c_str(), nullptr));
  app_indicator_set_title(im->indicator, kTitle);
  g_signal_connect(im->indicator, "connection-changed", G_CALLBACK(&Impl::onTrayConnection), im);

  im->menu = gtk_menu_new();
  using Action = void (*)(Impl&);
  using Bound = std::pair<Impl*, Action>;
  GCallback activated = G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
    auto* bound = static_cast<Bound*>(d);
    bound->second(*bound->first);
  });
  auto item = [&](const char* label, Action fn) {
    GtkWidget* w = gtk_menu_item_new_with_label(label);
    g_signal_connect_data(
        w, "activate", activated, new Bound(im, fn),
        [](gpointer d, GClosure*) { delete static_cast<Bound*>(d); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(im->menu), w);
    return w;
  };
  GtkWidget* show = item("Show", [](Impl& s) { s.show(); });
  item("Flush outbox", [](Impl& s) {
    if (s.actions.flushOutbox) s.actions.flushOutbox();
  });
  item("Check for updates", [](Impl& s) {
    if (s.actions.checkForUpdates) s.actions.checkForUpdates();
  });
  gtk_menu_shell_append(GTK_MENU_SHELL(im->menu), gtk_separator_menu_item_new());
  item("Quit", [](Impl& s) { g_application_quit(G_APPLICATION(s.app)); });
  gtk_widget_show_all(im->menu);
  app_indicator_set_menu(im->indicator, GTK_MENU(im->menu));
  // AppIndicator has no click signal of its own: a click on the icon means "Show".
  app_indicator_set_secondary_activate_target(im->indicator, show);
  app_indicator_set_status(im->indicator, APP_INDICATOR_STATUS_ACTIVE);
}

void DesktopShell::setTrayWatching(bool watching) {
  impl_->later([watching](Impl& s) {
    if (s.indicator == nullptr || s.trayWatching == watching) return;
    s.trayWatching = watching;
    app_indicator_set_icon_full(s.indicator, watching ? kWatchingIcon : kIdleIcon,
                                watching ? "watching" : "idle");
  });
}

}  // namespace platform::gtk
