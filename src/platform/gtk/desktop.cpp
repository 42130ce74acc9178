#include "platform/gtk/desktop.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/files.h"
#include "core/log.h"
#include "platform/assets.h"
#include "platform/calls.h"
#include "platform/gtk/displays.h"
#include "platform/gtk/instance.h"
#include "platform/gtk/painter.h"
#include "platform/icons.h"
#include "platform/openurl.h"
#include "version/version.h"

namespace platform::gtk {

namespace {

constexpr const char* kScheme = "qorv";
constexpr const char* kStartPage = "qorv://app/index.html";
constexpr const char* kTitle = "qorv companion";
constexpr int kWidth = 900;
constexpr int kHeight = 620;
constexpr const char* kIdleIcon = "qorv-companion-idle";
constexpr const char* kWatchingIcon = "qorv-companion-watching";

// Queues fn on the default main context (never runs it on the calling thread, so callers on
// workers never touch GTK even before the loop runs).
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

bool isAppPage(const char* uri) {
  return uri != nullptr && g_str_has_prefix(uri, "qorv://app/");
}

struct PendingPick {
  std::promise<core::Result<std::string>> promise;
  std::atomic<bool> settled{false};
  void settle(core::Result<std::string> r) {
    if (!settled.exchange(true)) promise.set_value(std::move(r));
  }
};

}  // namespace

struct DesktopShell::Impl : std::enable_shared_from_this<DesktopShell::Impl> {
  explicit Impl(const companion::Services& services) : runner(services) {}

  CallRunner runner;
  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::unique_ptr<InstanceLock> lock;
  TrayActions actions;
  std::thread::id mainThread = std::this_thread::get_id();
  int activations = 0;
  bool trayWatching = false;
  bool trayReported = false;
  std::string iconDir;
  std::atomic<bool> closing{false};

  std::mutex pickMu;
  std::set<std::shared_ptr<PendingPick>> picks;

  bool onMainThread() const { return std::this_thread::get_id() == mainThread; }

  // Runs fn on the main thread and waits for it; nullopt when the shell is closing.
  template <class T>
  std::optional<T> callOnMain(std::function<T()> fn) {
    if (onMainThread()) return fn();
    auto prom = std::make_shared<std::promise<T>>();
    auto fut = prom->get_future();
    post([prom, fn = std::move(fn)] { prom->set_value(fn()); });
    while (fut.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (closing) return std::nullopt;
    }
    return fut.get();
  }

  // Later queued callbacks find the shell gone rather than a dangling pointer.
  void later(std::function<void(Impl&)> fn) {
    std::weak_ptr<Impl> weak = weak_from_this();
    post([weak, fn = std::move(fn)] {
      if (auto self = weak.lock()) fn(*self);
    });
  }

  void show() {
    if (window == nullptr) return;
    gtk_widget_show_all(window);
    gtk_window_present_with_time(GTK_WINDOW(window), GDK_CURRENT_TIME);
  }

  void onActivate() {
    // The first activation is this copy's own start; later ones come from copies launched
    // after it.
    if (++activations > 1) show();
  }

  void finishClosing() {
    closing = true;
    std::lock_guard lk(pickMu);
    for (const auto& p : picks) p->settle(core::fail("the companion is quitting"));
    picks.clear();
  }

  core::Result<std::string> pick(GtkFileChooserAction action, std::string title,
                                 std::vector<companion::FileFilter> filters) {
    if (onMainThread()) return core::fail("file dialog: not from the ui thread");
    if (closing) return core::fail("the companion is quitting");
    auto pending = std::make_shared<PendingPick>();
    auto fut = pending->promise.get_future();
    {
      std::lock_guard lk(pickMu);
      picks.insert(pending);
    }
    later([pending, action, title, filters](Impl& self) {
      const char* accept = action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "_Select" : "_Open";
      GtkFileChooserNative* dlg = gtk_file_chooser_native_new(
          title.c_str(),
          self.window != nullptr && gtk_widget_get_visible(self.window) ? GTK_WINDOW(self.window)
                                                                        : nullptr,
          action, accept, "_Cancel");
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
      for (const auto& f : filters) {
        GtkFileFilter* ff = gtk_file_filter_new();
        gtk_file_filter_set_name(ff, f.name.c_str());
        for (const auto& pat : f.patterns) gtk_file_filter_add_pattern(ff, pat.c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dlg), ff);
      }
      auto* keep = new std::shared_ptr<PendingPick>(pending);
      g_signal_connect_data(
          dlg, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
            auto& p = *static_cast<std::shared_ptr<PendingPick>*>(data);
            std::string path;
            if (response == GTK_RESPONSE_ACCEPT) {
              if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                path = f;
                g_free(f);
              }
            }
            p->settle(path);
            g_object_unref(d);
          }),
          keep,
          [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<PendingPick>*>(data); },
          GConnectFlags(0));
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
    });
    auto result = fut.get();
    std::lock_guard lk(pickMu);
    picks.erase(pending);
    return result;
  }

  // ---- web view ----

  static void serveScheme(WebKitURISchemeRequest* req, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    const char* path = webkit_uri_scheme_request_get_path(req);
    std::optional<Asset> asset;
    if (isAppPage(uri) && path != nullptr) asset = findAsset(path);
    if (!asset) {
      GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri);
      webkit_uri_scheme_request_finish_error(req, err);
      g_error_free(err);
      return;
    }
    // The bytes are built in and live as long as the program.
    GInputStream* in = g_memory_input_stream_new_from_data(
        asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
    std::string mime(asset->mime.substr(0, asset->mime.find(';')));
    webkit_uri_scheme_request_finish(req, in, static_cast<gint64>(asset->bytes.size()),
                                     mime.c_str());
    g_object_unref(in);
  }

  // The window shows the built-in UI only: it never navigates elsewhere (a remote page would
  // get the bridge to every service). Web links go to the default browser instead.
  static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                               WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && isAppPage(uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    if (uri != nullptr && checkBrowsable(uri)) {
      if (auto s = openInBrowser(uri); !s) core::log::warn("open link", {{"err", s.error()}});
    }
    return TRUE;
  }

  static gboolean onMessage(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string request;
    if (jsc_value_is_string(value)) {
      char* s = jsc_value_to_string(value);
      request = s != nullptr ? s : "";
      g_free(s);
    } else if (char* json = jsc_value_to_json(value, 0)) {
      request = json;
      g_free(json);
    }
    JSCContext* ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    webkit_script_message_reply_ref(reply);
    std::weak_ptr<Impl> weak = self->weak_from_this();
    self->runner.submit(std::move(request), [weak, ctx, reply](std::string text) {
      post([weak, ctx, reply, text = std::move(text)] {
        if (weak.lock()) {
          JSCValue* v = jsc_value_new_string(ctx, text.c_str());
          webkit_script_message_reply_return_value(reply, v);
          g_object_unref(v);
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(ctx);
      });
    });
    return TRUE;
  }

  static void onWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer) {
    core::log::warn("ui page ended; reloading", {{"reason", static_cast<int>(reason)}});
    webkit_web_view_load_uri(view, kStartPage);
  }

  void evaluate(const std::string& script) {
    if (view == nullptr) return;
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // ---- tray ----

  core::Status writeIcons() {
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

  static void onTrayConnection(AppIndicator*, gboolean connected, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!connected && !self->trayReported) {
      self->trayReported = true;
      core::log::info("no tray host; running without a tray item");
    }
  }
};

bool displayAvailable() {
  return gtk_init_check(nullptr, nullptr);
}

DesktopShell::DesktopShell(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

DesktopShell::~DesktopShell() {
  impl_->finishClosing();
  impl_->runner.shutdown(std::chrono::seconds(5));
  impl_->lock.reset();
  if (impl_->window != nullptr) gtk_widget_destroy(impl_->window);
  if (impl_->indicator != nullptr) g_object_unref(impl_->indicator);
  if (impl_->app != nullptr) g_object_unref(impl_->app);
}

core::Result<std::unique_ptr<DesktopShell>> DesktopShell::create(
    const companion::Services& services) {
  if (!gtk_init_check(nullptr, nullptr))
    return core::fail("desktop shell: cannot open the display");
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
  if (g_application_get_dbus_connection(G_APPLICATION(im->app)) == nullptr) {
    // Without a session bus GLib runs every copy as the first one; keep one copy anyway.
    std::weak_ptr<Impl> weak = impl;
    auto lock = InstanceLock::acquire(g_get_user_runtime_dir(), kAppId, [weak] {
      if (auto self = weak.lock()) self->show();
    });
    if (!lock) {
      // Running is worth more than the one-copy rule.
      core::log::warn("single instance unavailable", {{"err", lock.error()}});
    } else if (!*lock) {
      core::log::info("already running; showing that copy's window");
      return std::unique_ptr<DesktopShell>();
    } else {
      im->lock = std::move(*lock);
    }
  }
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

void DesktopShell::createMainWindow(bool hidden) {
  Impl* im = impl_.get();
  WebKitWebContext* ctx = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(ctx, kScheme, &Impl::serveScheme, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(ctx), kScheme);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "qorv", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::qorv", G_CALLBACK(&Impl::onMessage),
                   im);
  im->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(ucm));
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(im->view);
  webkit_settings_set_enable_developer_extras(settings, version::isDevBuild());
  g_signal_connect(im->view, "decide-policy", G_CALLBACK(&Impl::decidePolicy), im);
  g_signal_connect(im->view, "web-process-terminated", G_CALLBACK(&Impl::onWebProcessGone), im);

  im->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(im->window, "main");
  gtk_window_set_role(GTK_WINDOW(im->window), "main");
  gtk_window_set_title(GTK_WINDOW(im->window), kTitle);
  gtk_window_set_default_size(GTK_WINDOW(im->window), kWidth, kHeight);
  gtk_container_add(GTK_CONTAINER(im->window), GTK_WIDGET(im->view));
  gtk_application_add_window(im->app, GTK_WINDOW(im->window));
  // Closing only hides the window; the application keeps running in the tray.
  g_signal_connect(im->window, "delete-event",
                   G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     gtk_widget_hide(w);
                     return TRUE;
                   }),
                   nullptr);
  webkit_web_view_load_uri(im->view, kStartPage);
  if (hidden) {
    gtk_widget_show(GTK_WIDGET(im->view));
    // Realise without mapping so that the page loads while the window stays hidden.
    gtk_widget_realize(im->window);
  } else {
    im->show();
  }
}

void DesktopShell::createTray(TrayActions actions) {
  Impl* im = impl_.get();
  im->actions = std::move(actions);
  if (auto s = im->writeIcons(); !s) {
    core::log::warn("tray icons", {{"err", s.error()}});
  }
  if (g_application_get_dbus_connection(G_APPLICATION(im->app)) == nullptr) {
    // A tray item lives on the session bus; without one there is nothing to show it.
    im->trayReported = true;
    core::log::info("no tray host; running without a tray item");
    return;
  }
  im->indicator = app_indicator_new_with_path(
      "qorv-companion", kIdleIcon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, im->iconDir.c_str());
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

core::Status DesktopShell::run() {
  int rc = g_application_run(G_APPLICATION(impl_->app), 0, nullptr);
  impl_->finishClosing();
  if (rc != 0) return core::failf("desktop shell: main loop ended with status {}", rc);
  return {};
}

bool DesktopShell::drainCalls() {
  impl_->finishClosing();
  return impl_->runner.shutdown(std::chrono::seconds(5));
}

void DesktopShell::emit(std::string_view event, const core::Json& payload) {
  std::string script =
      fmt::format("window.__qorvEvent&&window.__qorvEvent({},{})",
                  core::marshalJson(core::Json(event)), core::marshalJson(payload));
  impl_->later([script = std::move(script)](Impl& s) { s.evaluate(script); });
}

void DesktopShell::showMain() {
  impl_->later([](Impl& s) { s.show(); });
}

void DesktopShell::hideMain() {
  impl_->later([](Impl& s) {
    if (s.window != nullptr) gtk_widget_hide(s.window);
  });
}

void DesktopShell::setTrayWatching(bool watching) {
  impl_->later([watching](Impl& s) {
    if (s.indicator == nullptr || s.trayWatching == watching) return;
    s.trayWatching = watching;
    app_indicator_set_icon_full(s.indicator, watching ? kWatchingIcon : kIdleIcon,
                                watching ? "watching" : "idle");
  });
}

core::Result<std::string> DesktopShell::pickDirectory(std::string_view title) {
  return impl_->pick(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, std::string(title), {});
}

core::Result<std::string> DesktopShell::pickFile(
    std::string_view title, const std::vector<companion::FileFilter>& filters) {
  return impl_->pick(GTK_FILE_CHOOSER_ACTION_OPEN, std::string(title), filters);
}

core::Status DesktopShell::openURL(std::string_view url) {
  return openInBrowser(url);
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

void DesktopShell::quit() {
  impl_->later([](Impl& s) { g_application_quit(G_APPLICATION(s.app)); });
}

}  // namespace platform::gtk
