// The desktop shell's main window, shown by a process of its own: this executable started with
// the window option (platform/desktop_module.h), which loads WebKit and shows the page; this
// process never does. Here: starting and ending that process, the bridge between its page and
// the services (platform/window_protocol.h), and what Show, Hide and a close mean.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "core/log.h"
#include "platform/desktop_module.h"
#include "platform/gtk/shell_impl.h"
#include "platform/openurl.h"
#include "platform/window_protocol.h"

namespace platform::gtk {

namespace {

// A window process that keeps ending before its page loads is not started again and again.
constexpr int kMaxWindowFailures = 3;

}  // namespace

bool DesktopShell::Impl::startWindow() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    core::log::error("window", {{"err", fmt::format("socket pair: {}", core::errnoText(errno))}});
    return false;
  }
  // The same program file as this process, even after an update replaced the one on disk.
  const char* argv[] = {"/proc/self/exe", "qorv-companion", kWindowProcessOption, "3", nullptr};
  const gint sourceFds[] = {fds[1]};
  const gint targetFds[] = {3};
  GError* err = nullptr;
  GPid pid = 0;
  gboolean ok = g_spawn_async_with_pipes_and_fds(
      nullptr, argv, nullptr, GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_FILE_AND_ARGV_ZERO),
      nullptr, nullptr, -1, -1, -1, sourceFds, targetFds, 1, &pid, nullptr, nullptr, nullptr, &err);
  ::close(fds[1]);
  if (!ok) {
    std::string why = err != nullptr ? err->message : "unknown error";
    g_clear_error(&err);
    ::close(fds[0]);
    core::log::error("window", {{"err", fmt::format("start the window process: {}", why)}});
    return false;
  }
  // Messages of a window that has since been released or replaced are dropped.
  uint64_t generation = ++windowGeneration;
  std::weak_ptr<Impl> weak = weak_from_this();
  window = std::make_unique<MessageChannel>(
      fds[0], windowproto::kMaxFromWindow,
      [weak, generation](core::Json m) {
        auto self = weak.lock();
        if (self && self->window && self->windowGeneration == generation)
          self->onWindowMessage(generation, m);
      },
      [weak, generation](std::optional<core::Error> why) {
        auto self = weak.lock();
        if (self && self->window && self->windowGeneration == generation) self->onWindowEnded(why);
      });
  // Reaped whenever it ends; an abnormal end is said in the log.
  g_child_watch_add(
      pid,
      +[](GPid child, gint status, gpointer) {
        GError* e = nullptr;
        if (!g_spawn_check_wait_status(status, &e)) {
          core::log::warn("window process ended", {{"pid", static_cast<int>(child)},
                                                   {"err", e != nullptr ? e->message : "?"}});
          g_clear_error(&e);
        }
        g_spawn_close_pid(child);
      },
      nullptr);
  return true;
}

void DesktopShell::Impl::onWindowMessage(uint64_t generation, const core::Json& m) {
  auto message = windowproto::decodeFromWindow(m);
  if (!message) return;
  if (auto* call = std::get_if<windowproto::Call>(&*message)) {
    uint64_t id = call->id;
    // The answer goes to the window that asked, never to one started after it.
    std::weak_ptr<Impl> weak = weak_from_this();
    runner.submit(call->request, [weak, generation, id](std::string text) {
      post([weak, generation, id, text = std::move(text)] {
        auto self = weak.lock();
        if (self && self->window && self->windowGeneration == generation)
          self->window->send(windowproto::encode(windowproto::Reply{id, text}));
      });
    });
  } else if (std::holds_alternative<windowproto::Close>(*message)) {
    // Closing hides the window and the application keeps running in the tray; without a tray
    // item nothing could bring it back, so closing quits then.
    if (!trayConnected) {
      windowShown = false;
      window->send(windowproto::encode(windowproto::Hide{}));
      g_application_quit(G_APPLICATION(app));
    } else {
      hide();
    }
  } else if (auto* open = std::get_if<windowproto::Open>(&*message)) {
    if (auto s = openInBrowser(open->url); !s) core::log::warn("open link", {{"err", s.error()}});
  } else if (auto* log = std::get_if<windowproto::Log>(&*message)) {
    core::log::Attrs attrs;
    for (const auto& [k, v] : log->attrs) attrs.emplace_back(k, v);
    auto logger = core::log::defaultLogger().with(attrs);
    if (log->warn) {
      logger.warn(log->msg);
    } else {
      logger.info(log->msg);
    }
  } else if (auto* picked = std::get_if<windowproto::Picked>(&*message)) {
    onPicked(*picked);
  } else if (std::holds_alternative<windowproto::Loaded>(*message)) {
    windowFailures = 0;
    core::log::info("window page loaded");
  }
}

void DesktopShell::Impl::onWindowEnded(const std::optional<core::Error>& why) {
  window.reset();
  settlePicks("file dialog: the window closed");
  if (closing) return;
  core::log::warn("window ended unexpectedly",
                  {{"err", why ? why->text() : std::string("the window process left")}});
  // A window the user has open comes back; one that cannot even load its page does not,
  // and the next Show tries again.
  if (windowShown && ++windowFailures < kMaxWindowFailures) {
    show();
  } else {
    windowShown = false;
  }
}

void DesktopShell::Impl::show() {
  if (closing) return;
  if (releaseTimer != 0) {
    g_source_remove(releaseTimer);
    releaseTimer = 0;
  }
  if (!window && !startWindow()) return;
  windowShown = true;
  window->send(windowproto::encode(windowproto::Show{}));
}

void DesktopShell::Impl::hide() {
  if (!window) return;
  windowShown = false;
  window->send(windowproto::encode(windowproto::Hide{}));
  if (releaseTimer != 0 || releaseAfterSeconds == 0) return;
  std::weak_ptr<Impl> weak = weak_from_this();
  auto* holder = new std::weak_ptr<Impl>(weak);
  releaseTimer = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, releaseAfterSeconds,
      +[](gpointer d) -> gboolean {
        if (auto self = static_cast<std::weak_ptr<Impl>*>(d)->lock()) {
          self->releaseTimer = 0;
          if (!self->windowShown) self->releaseWindow();
        }
        return G_SOURCE_REMOVE;
      },
      holder, +[](gpointer d) { delete static_cast<std::weak_ptr<Impl>*>(d); });
}

void DesktopShell::Impl::releaseWindow() {
  if (!window) return;
  // Closing the channel ends the window process, and with it the web view and WebKit's
  // processes: all of their memory goes back to the system.
  window.reset();
  settlePicks("file dialog: the window closed");
  core::log::info("window released while hidden");
}

void DesktopShell::Impl::noTrayItem() {
  if (closing) return;  // the tray item goes away with a quitting companion
  if (!trayReported) {
    trayReported = true;
    core::log::info("no tray host; running without a tray item",
                    {{"window", "shown at start, closing it quits"}});
  }
  if (startedHidden && !windowShown) {
    startedHidden = false;
    show();
  }
}

void DesktopShell::createMainWindow(bool hidden) {
  Impl* im = impl_.get();
  if (const char* s = std::getenv("QORV_WINDOW_RELEASE_SECONDS"); s != nullptr && *s != '\0')
    im->releaseAfterSeconds = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
  im->startedHidden = hidden;
  if (hidden) {
    // The page loads while the window stays hidden, ready for a Show soon after start.
    if (im->startWindow()) im->hide();
  } else {
    im->show();
  }
}

void DesktopShell::emit(std::string_view event, const core::Json& payload) {
  impl_->later([name = std::string(event), payload](Impl& s) {
    if (s.window) s.window->send(windowproto::encode(windowproto::Event{name, payload}));
  });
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
