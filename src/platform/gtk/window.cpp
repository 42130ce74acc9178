// The desktop shell's main window: the web view showing the built-in page from qorv://app/, the
// bridge between the page and the services, and events evaluated into the page.
#include <malloc.h>
#include <sys/mman.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "core/log.h"
#include "platform/assets.h"
#include "platform/gtk/shell_impl.h"
#include "platform/icons.h"
#include "platform/openurl.h"
#include "version/version.h"

namespace platform::gtk {

namespace {

constexpr const char* kScheme = "qorv";
constexpr const char* kStartPage = "qorv://app/index.html";
constexpr int kWidth = 900;
constexpr int kHeight = 620;
constexpr int kMinWidth = 720;
constexpr int kMinHeight = 480;

bool isAppPage(const char* uri) {
  return uri != nullptr && g_str_has_prefix(uri, "qorv://app/");
}

// Asks the kernel to reclaim the resident pages of WebKit's libraries and data (file-backed, so
// nothing is lost: they are read in again on use).
void pageOutWebLibraries() {
  // What the web view freed goes back to the system first.
  ::malloc_trim(0);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // Mapped files only (a path after the inode); anonymous memory has no file to come back
    // from. Among them WebKit's libraries and the many it alone uses (media, fonts, spelling);
    // what the tray still uses is read in again at its next use.
    if (line.find(" /") == std::string::npos) continue;
    uintptr_t from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &from, &to) != 2 || to <= from)
      continue;
    ::madvise(reinterpret_cast<void*>(from), to - from, MADV_PAGEOUT);
  }
}

}  // namespace

void DesktopShell::Impl::show() {
  if (releaseTimer != 0) {
    g_source_remove(releaseTimer);
    releaseTimer = 0;
  }
  if (window == nullptr) buildWindow();
  gtk_widget_show_all(window);
  gtk_window_present_with_time(GTK_WINDOW(window), GDK_CURRENT_TIME);
}

void DesktopShell::Impl::hide() {
  if (window == nullptr) return;
  gtk_widget_hide(window);
  if (releaseTimer != 0 || releaseAfterSeconds == 0) return;
  std::weak_ptr<Impl> weak = weak_from_this();
  auto* holder = new std::weak_ptr<Impl>(weak);
  releaseTimer = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, releaseAfterSeconds,
      +[](gpointer d) -> gboolean {
        if (auto self = static_cast<std::weak_ptr<Impl>*>(d)->lock()) {
          self->releaseTimer = 0;
          if (self->window != nullptr && !gtk_widget_get_visible(self->window))
            self->releaseWindow();
        }
        return G_SOURCE_REMOVE;
      },
      holder, +[](gpointer d) { delete static_cast<std::weak_ptr<Impl>*>(d); });
}

void DesktopShell::Impl::releaseWindow() {
  if (window == nullptr) return;
  GtkWidget* w = window;
  window = nullptr;
  view = nullptr;  // destroyed with its window; its web process ends with it
  gtk_widget_destroy(w);
  if (webContext != nullptr) {
    g_object_unref(webContext);
    webContext = nullptr;
  }
  // The library's pages stay resident after the view is gone although nothing uses them until
  // the next Show: hand them back to the kernel, which reads them in again when needed. Pages
  // another process still maps are kept, so this waits until WebKit's processes have ended.
  for (unsigned after : {3u, 15u}) {
    g_timeout_add_seconds(
        after,
        +[](gpointer) -> gboolean {
          pageOutWebLibraries();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }
  core::log::info("window released while hidden");
}

void DesktopShell::Impl::noTrayItem() {
  if (!trayReported) {
    trayReported = true;
    core::log::info("no tray host; running without a tray item",
                    {{"window", "shown at start, closing it quits"}});
  }
  if (startedHidden && (window == nullptr || !gtk_widget_get_visible(window))) {
    startedHidden = false;
    show();
  }
}

void DesktopShell::Impl::serveScheme(WebKitURISchemeRequest* req, gpointer) {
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
  webkit_uri_scheme_request_finish(req, in, static_cast<gint64>(asset->bytes.size()), mime.c_str());
  g_object_unref(in);
}

// The window shows the built-in UI only: it never navigates elsewhere (a remote page would get
// the bridge to every service). Web links go to the default browser instead.
gboolean DesktopShell::Impl::decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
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

gboolean DesktopShell::Impl::onMessage(WebKitUserContentManager*, JSCValue* value,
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

void DesktopShell::Impl::onWebProcessGone(WebKitWebView* view,
                                          WebKitWebProcessTerminationReason reason, gpointer) {
  core::log::warn("ui page ended; reloading", {{"reason", static_cast<int>(reason)}});
  webkit_web_view_load_uri(view, kStartPage);
}

void DesktopShell::Impl::evaluate(const std::string& script) {
  if (view == nullptr) return;
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void DesktopShell::Impl::buildWindow() {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "qorv", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::qorv", G_CALLBACK(&Impl::onMessage),
                   this);
  webContext = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(webContext, kScheme, &Impl::serveScheme, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(webContext), kScheme);
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webContext,
                                      "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, version::isDevBuild());
  g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::decidePolicy), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Impl::onWebProcessGone), this);

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window, "main");
  gtk_window_set_role(GTK_WINDOW(window), "main");
  gtk_window_set_title(GTK_WINDOW(window), kTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  // Below this the cards and the match table no longer fit side by side.
  gtk_widget_set_size_request(window, kMinWidth, kMinHeight);
  if (auto png = iconPng(IconState::Watching, 64)) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader != nullptr) {
      if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(),
                                  nullptr) &&
          gdk_pixbuf_loader_close(loader, nullptr)) {
        gtk_window_set_icon(GTK_WINDOW(window), gdk_pixbuf_loader_get_pixbuf(loader));
      }
      g_object_unref(loader);
    }
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_application_add_window(app, GTK_WINDOW(window));
  // Closing hides the window and the application keeps running in the tray; without a tray
  // item nothing could bring it back, so closing quits then.
  g_signal_connect(window, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                     auto* self = static_cast<Impl*>(d);
                     if (!self->trayConnected) {
                       g_application_quit(G_APPLICATION(self->app));
                     } else {
                       self->hide();
                     }
                     return TRUE;
                   }),
                   this);
  webkit_web_view_load_uri(view, kStartPage);
}

void DesktopShell::createMainWindow(bool hidden) {
  Impl* im = impl_.get();
  if (const char* s = std::getenv("QORV_WINDOW_RELEASE_SECONDS"); s != nullptr && *s != '\0')
    im->releaseAfterSeconds = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
  im->startedHidden = hidden;
  im->buildWindow();
  if (hidden) {
    gtk_widget_show(GTK_WIDGET(im->view));
    // Realise without mapping so that the page loads while the window stays hidden.
    gtk_widget_realize(im->window);
    im->hide();
  } else {
    im->show();
  }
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
  impl_->later([](Impl& s) { s.hide(); });
}

core::Status DesktopShell::openURL(std::string_view url) {
  return openInBrowser(url);
}

}  // namespace platform::gtk
