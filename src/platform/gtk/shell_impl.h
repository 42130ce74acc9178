// The desktop shell's state, shared by its files: start-up and lifetime (desktop.cpp), the main
// window's process and the bridge to it (window.cpp), the tray item (tray.cpp) and the file
// dialogs (dialogs.cpp). Everything GTK runs on the main thread; other threads queue work with
// later() or callOnMain().
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/calls.h"
#include "platform/channel.h"
#include "platform/gtk/desktop.h"
#include "platform/gtk/mainloop.h"
#include "platform/window_protocol.h"

namespace platform::gtk {

inline constexpr const char* kTitle = "qorv companion";

// A file dialog's answer, settled once: by the dialog, or by the shell closing.
struct PendingPick {
  std::promise<core::Result<std::string>> promise;
  std::atomic<bool> settled{false};
  void settle(core::Result<std::string> r) {
    if (!settled.exchange(true)) promise.set_value(std::move(r));
  }
};

struct DesktopShell::Impl : std::enable_shared_from_this<DesktopShell::Impl> {
  explicit Impl(const companion::Services& services) : runner(services) {}

  CallRunner runner;
  GtkApplication* app = nullptr;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  TrayActions actions;
  std::thread::id mainThread = std::this_thread::get_id();
  int activations = 0;
  bool trayWatching = false;
  bool trayReported = false;
  // A tray item is registered with a host: only then can a closed window come back.
  bool trayConnected = false;
  bool startedHidden = false;
  // The main window lives in a process of its own (the web view and WebKit's processes with
  // it): the channel to it, null while there is none.
  std::unique_ptr<MessageChannel> window;
  // Counts the window processes started, so that late messages and answers find their own.
  uint64_t windowGeneration = 0;
  bool windowShown = false;
  // Window processes that ended by themselves since the last page that loaded.
  int windowFailures = 0;
  // A hidden window's process ends after this long; Show starts it again and the page loads
  // its state from the services as at start.
  unsigned releaseAfterSeconds = 60;
  unsigned releaseTimer = 0;
  std::string iconDir;
  std::atomic<bool> closing{false};

  std::mutex pickMu;
  uint64_t lastPick = 0;
  std::map<uint64_t, std::shared_ptr<PendingPick>> picks;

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

  // ---- start-up and lifetime (desktop.cpp) ----
  void onActivate();
  // Settles every open file dialog and makes callOnMain give up.
  void finishClosing();

  // ---- window and bridge (window.cpp) ----
  void show();
  bool startWindow();
  void hide();  // hides and schedules the release
  void releaseWindow();
  // No tray item to bring a closed window back: the window shows even when asked to start
  // hidden, and closing it quits.
  void noTrayItem();
  void onWindowMessage(uint64_t generation, const core::Json& m);
  void onWindowEnded(const std::optional<core::Error>& why);

  // ---- tray (tray.cpp) ----
  core::Status writeIcons();
  static void onTrayConnection(AppIndicator*, gboolean connected, gpointer data);

  // ---- dialogs (dialogs.cpp) ----
  core::Result<std::string> pick(bool folder, std::string title,
                                 std::vector<companion::FileFilter> filters, std::string startAt);
  // Answers every open dialog with an error (the window ended, the shell closes).
  void settlePicks(const std::string& why);
  void onPicked(const windowproto::Picked& answer);
};

}  // namespace platform::gtk
