// The window process: the main window with the web UI in WebKitGTK, served from qorv://app/ out
// of the built-in files. The page's calls and the window's close button go to the companion over
// the channel; events and replies come back the same way, in the order the companion sent them.
// The process ends when the companion closes its end (or goes away).
#include <gtk/gtk.h>
#include <sys/prctl.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "platform/assets.h"
#include "platform/channel.h"
#include "platform/desktop_module.h"
#include "platform/icons.h"
#include "platform/window_protocol.h"
#include "version/version.h"

namespace platform::webview {

namespace {

constexpr const char* kTitle = "qorv companion";
constexpr const char* kScheme = "qorv";
constexpr const char* kStartPage = "qorv://app/index.html";
constexpr int kWidth = 900;
constexpr int kHeight = 620;
constexpr int kMinWidth = 720;
constexpr int kMinHeight = 480;

bool isAppPage(const char* uri) {
  return uri != nullptr && g_str_has_prefix(uri, "qorv://app/");
}

class Window {
 public:
  explicit Window(int fd)
      : channel_(
            fd, windowproto::kMaxToWindow, [this](core::Json m) { onCompanion(m); },
            [](std::optional<core::Error> why) {
              if (why) std::fprintf(stderr, "qorv-companion window: %s\n", why->text().c_str());
              gtk_main_quit();
            }) {
    build();
  }

  ~Window() {
    for (auto& [id, pending] : pending_) {
      webkit_script_message_reply_unref(pending.reply);
      g_object_unref(pending.context);
    }
    if (window_ != nullptr) gtk_widget_destroy(window_);
    if (webContext_ != nullptr) g_object_unref(webContext_);
  }

 private:
  struct PendingCall {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };

  void send(const windowproto::FromWindow& message) { channel_.send(windowproto::encode(message)); }

  void onCompanion(const core::Json& m) {
    auto message = windowproto::decodeToWindow(m);
    if (!message) return;
    if (auto* event = std::get_if<windowproto::Event>(&*message)) {
      std::string script =
          fmt::format("window.__qorvEvent&&window.__qorvEvent({},{})",
                      core::marshalJson(event->name), core::marshalJson(event->payload));
      webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    } else if (auto* reply = std::get_if<windowproto::Reply>(&*message)) {
      auto it = pending_.find(reply->id);
      if (it == pending_.end()) return;
      JSCValue* v = jsc_value_new_string(it->second.context, reply->text.c_str());
      webkit_script_message_reply_return_value(it->second.reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(it->second.reply);
      g_object_unref(it->second.context);
      pending_.erase(it);
    } else if (std::holds_alternative<windowproto::Show>(*message)) {
      gtk_widget_show_all(window_);
      gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
    } else if (std::holds_alternative<windowproto::Hide>(*message)) {
      gtk_widget_hide(window_);
    } else if (auto* ask = std::get_if<windowproto::Pick>(&*message)) {
      pick(*ask);
    }
  }

  // A file dialog attached to the window; the answer is the chosen path, empty when cancelled.
  void pick(const windowproto::Pick& ask) {
    const uint64_t id = ask.id;
    const bool folder = ask.folder;
    GtkFileChooserAction action =
        folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dlg = gtk_file_chooser_native_new(
        ask.title.c_str(), GTK_WINDOW(window_), action, folder ? "_Select" : "_Open", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
    for (const auto& f : ask.filters) {
      GtkFileFilter* ff = gtk_file_filter_new();
      gtk_file_filter_set_name(ff, f.name.c_str());
      for (const auto& pat : f.patterns) gtk_file_filter_add_pattern(ff, pat.c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dlg), ff);
    }
    // Opens where the field points: the folder itself, or the folder of the file (the parent
    // of a folder that does not exist yet).
    std::string at = ask.startAt;
    if (!at.empty()) {
      if (folder) {
        while (!at.empty() && !g_file_test(at.c_str(), G_FILE_TEST_IS_DIR)) {
          auto slash = at.rfind('/');
          at = slash == std::string::npos || slash == 0 ? std::string() : at.substr(0, slash);
        }
        if (!at.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dlg), at.c_str());
      } else if (g_file_test(at.c_str(), G_FILE_TEST_IS_REGULAR)) {
        gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dlg), at.c_str());
      } else if (auto slash = at.rfind('/'); slash != std::string::npos && slash > 0) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dlg), at.substr(0, slash).c_str());
      }
    }
    struct Answer {
      Window* window;
      uint64_t id;
    };
    g_signal_connect_data(
        dlg, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
          auto* a = static_cast<Answer*>(data);
          std::string path;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              path = f;
              g_free(f);
            }
          }
          a->window->send(windowproto::Picked{a->id, path});
          g_object_unref(d);
        }),
        new Answer{this, id}, [](gpointer data, GClosure*) { delete static_cast<Answer*>(data); },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
  }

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
  // get the bridge to every service). Web links go to the companion for the default browser.
  static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                               WebKitPolicyDecisionType type, gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && isAppPage(uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    if (uri != nullptr) static_cast<Window*>(data)->send(windowproto::Open{uri});
    return TRUE;
  }

  static gboolean onMessage(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<Window*>(data);
    std::string request;
    if (jsc_value_is_string(value)) {
      char* s = jsc_value_to_string(value);
      request = s != nullptr ? s : "";
      g_free(s);
    } else if (char* json = jsc_value_to_json(value, 0)) {
      request = json;
      g_free(json);
    }
    uint64_t id = ++self->lastCall_;
    webkit_script_message_reply_ref(reply);
    self->pending_.emplace(
        id, PendingCall{reply, JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))});
    self->send(windowproto::Call{id, std::move(request)});
    return TRUE;
  }

  static void onWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
    static_cast<Window*>(data)->send(windowproto::Log{
        true, "ui page ended; reloading", {{"reason", std::to_string(static_cast<int>(reason))}}});
    webkit_web_view_load_uri(view, kStartPage);
  }

  void build() {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "qorv", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::qorv", G_CALLBACK(&onMessage), this);
    // The page keeps nothing between windows (its state is the services'), so WebKit keeps
    // nothing on disk either: no caches, cookies or storage folders.
    webContext_ = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(webContext_, kScheme, &serveScheme, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(webContext_), kScheme);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webContext_,
                                         "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, version::isDevBuild());
    // The page is a plain document: without GPU compositing its first paint comes about half a
    // second sooner (no GL set-up in the web process) and the web process needs less memory.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&decidePolicy), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&onWebProcessGone), this);
    g_signal_connect(view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer d) {
                       if (event == WEBKIT_LOAD_FINISHED)
                         static_cast<Window*>(d)->send(windowproto::Loaded{});
                     }),
                     this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window_, "main");
    gtk_window_set_role(GTK_WINDOW(window_), "main");
    gtk_window_set_title(GTK_WINDOW(window_), kTitle);
    gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
    // Below this the cards and the match table no longer fit side by side.
    gtk_widget_set_size_request(window_, kMinWidth, kMinHeight);
    if (auto png = iconPng(IconState::Watching, 64)) {
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
      if (loader != nullptr) {
        if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()),
                                    png->size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
          gtk_window_set_icon(GTK_WINDOW(window_), gdk_pixbuf_loader_get_pixbuf(loader));
        }
        g_object_unref(loader);
      }
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // What a close means (hide, or quit without a tray item) is the companion's to decide.
    g_signal_connect(window_, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                       static_cast<Window*>(d)->send(windowproto::Close{});
                       return TRUE;
                     }),
                     this);
    gtk_widget_show(GTK_WIDGET(view_));
    // Realised without mapping, the page loads while the window waits for "show".
    gtk_widget_realize(window_);
    webkit_web_view_load_uri(view_, kStartPage);
  }

  MessageChannel channel_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* webContext_ = nullptr;
  uint64_t lastCall_ = 0;
  std::map<uint64_t, PendingCall> pending_;
};

int run(int fd) {
  // Shown as the companion's window in process lists (the program file is the companion's).
  prctl(PR_SET_NAME, "qorv-window", 0, 0, 0);
  if (!gtk_init_check(nullptr, nullptr)) {
    (void)writeFrame(fd,
                     windowproto::encode(windowproto::Log{
                         true, "window", {{"err", "window process: cannot open the display"}}}));
    return 1;
  }
  {
    Window window(fd);
    gtk_main();
  }
  std::fflush(stderr);
  // WebKit's libraries keep state that is not torn down at exit; nothing is left to save.
  std::_Exit(0);
}

}  // namespace

}  // namespace platform::webview

extern "C" __attribute__((visibility("default"))) const platform::WindowApi* qorv_window_api() {
  static const platform::WindowApi api{&platform::webview::run};
  return &api;
}
