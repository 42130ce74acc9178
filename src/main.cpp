// The companion's entry point: logger, configuration, coordinator and services, the shell with
// its window and tray, the updater, the workers, the main loop, and an orderly shutdown.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "companion/companion.h"
#include "companion/services.h"
#include "companion/services_register.h"
#include "companion/task.h"
#include "companion/update_check.h"
#include "config/config.h"
#include "core/log.h"
#include "core/logbuffer.h"
#include "core/process.h"
#include "core/strings.h"
#include "platform/assets.h"
#include "platform/icons.h"
#include "platform/instance/instance.h"
#include "platform/shell.h"
#include "platform/web/browser.h"
#ifdef _WIN32
#include "core/files.h"
#include "platform/win32/audio.h"
#include "platform/win32/console.h"
#else
#include "platform/desktop_module.h"
#include "platform/openurl.h"
#include "platform/pulse/pulse.h"
#endif
#include "updater/updater.h"
#include "version/version.h"

namespace {

using namespace std::chrono_literals;
namespace log = core::log;

constexpr auto kStartupCheckDelay = 30s;

constexpr char kUsage[] =
    "usage: qorv-companion [--minimized] [--browser]\n"
    "\n"
    "  --minimized  start with the window hidden (what start at login passes)\n"
    "  --browser    serve the user interface to a web browser instead of a window\n"
    "  --version    print the version and exit\n"
    "  -h, --help   print this help and exit\n";

struct Args {
  bool minimized = false;
  bool browser = false;
};

// The command line: the two switches, or help, the version, or a usage error (exit status 2).
std::variant<Args, int> parseArgs(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--minimized") {
      a.minimized = true;
    } else if (arg == "--browser") {
      a.browser = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf(
          "qorv-companion %s (%s)\n", version::current().c_str(),
          version::shortRevision().empty() ? "unknown revision" : version::shortRevision().c_str());
      return 0;
    } else {
      std::fprintf(stderr, "qorv-companion: unknown option %s\n\n%s", core::quote(arg).c_str(),
                   kUsage);
      return 2;
    }
  }
  return a;
}

std::string manifestURL(std::string_view server) {
  return core::trimTrailingSlashes(server) + "/companion/latest.json";
}

// Short tasks started by tray clicks and the start-up check; all are ended before exit.
class OneShots {
 public:
  void start(std::function<void(const core::Context&)> body) {
    std::lock_guard lk(mu_);
    if (closed_) return;
    std::erase_if(tasks_, [](const auto& t) { return t->finished(); });
    tasks_.push_back(std::make_unique<companion::Task>(std::move(body)));
    tasks_.back()->run();
  }
  // Cancels every task; nothing new starts afterwards.
  void cancelAll() {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (auto& t : tasks_) t->cancel();
  }
  void waitAll() {
    std::vector<std::unique_ptr<companion::Task>> tasks;
    {
      std::lock_guard lk(mu_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t->wait();
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::unique_ptr<companion::Task>> tasks_;
};

// Standard error first, the ring the UI shows second.
std::shared_ptr<log::LogBuffer> setUpLogging() {
  auto ring = std::make_shared<log::LogBuffer>(500);
  log::setDefault(
      log::Logger(std::make_shared<log::FanoutHandler>(std::vector<std::shared_ptr<log::Handler>>{
          std::make_shared<log::TextHandler>(stderr), ring})));
  return ring;
}

// One companion per configuration folder, whatever the shell: a later copy asks the first to
// show itself, prints where its UI is, and ends (the exit status). Without a lock (none can be
// had here) the companion runs on its own.
std::variant<std::unique_ptr<platform::InstanceLock>, int> claimInstance() {
  auto dir = config::configDir();
  if (!dir) return nullptr;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  auto got =
      platform::InstanceLock::acquire(*dir, runtime != nullptr && runtime[0] == '/' ? runtime : "");
  if (!got && got.error().is(platform::ErrOtherInstance())) {
    log::error("app", {{"err", got.error()}});
    return 1;
  }
  if (!got) {
    log::warn("single instance", {{"err", got.error()}});
    return nullptr;
  }
  if (auto* first = std::get_if<std::string>(&*got)) {
    log::info("another companion uses this configuration; it was asked to show itself");
    if (!first->empty()) std::printf("ui: %s\n", first->c_str());
    std::fflush(stdout);
    return 0;
  }
  return std::move(std::get<std::unique_ptr<platform::InstanceLock>>(*got));
}

// Microphones through the sound server; QORV_ELEVENLABS_URL ("wss://HOST:PORT") points
// transcription at another speech-to-text service, such as the stand-in of the tests. A broken
// configuration file is shown until the next save.
void prepareCompanion(companion::Companion& comp, const config::Loaded& loaded) {
#ifdef _WIN32
  comp.scribe().setAudio(platform::win32::audioInput());
#else
  comp.scribe().setAudio(pulse::audioInput());
#endif
  comp.scribe().setServiceURL(config::Env("QORV_ELEVENLABS_URL", ""));
  if (!loaded.err) return;
  comp.setConfigProblem(loaded.keptAs.empty()
                            ? loaded.err->text()
                            : fmt::format("{} — the file was kept as {}; saving the settings "
                                          "writes a new one",
                                          loaded.err->text(), loaded.keptAs));
}

// Built before the services because the update service holds it; its failure is reported where
// the updates are started.
core::Result<std::unique_ptr<updater::Updater>> makeUpdater(companion::Companion& comp,
                                                            const config::Config& cfg) {
  updater::Options uopts;
  uopts.currentVersion = version::current();
  uopts.manifestUrl = manifestURL(cfg.ServerURL);
  uopts.emit = [&comp](std::string name, core::Json payload) { comp.emit(name, payload); };
  // A developer build replaces itself only in developer mode, when the UI shows updates as live.
  uopts.periodicAllowed = [&comp] {
    return companion::selfUpdateLive(version::isDevBuild(), comp.configCopy());
  };
  return updater::Updater::create(std::move(uopts));
}

struct ShellAndAddress {
  std::unique_ptr<platform::Shell> shell;
  std::string uiAddress;  // what a later copy is told (the browser shell's page)
};

#ifdef _WIN32
// The browser shell: Windows has no embedded web view to build here, so --browser is implied.
std::variant<ShellAndAddress, int> makeShell(companion::Services& services, bool) {
  auto b = platform::web::BrowserShell::create(services);
  if (!b) {
    log::error("app", {{"err", b.error()}});
    return 1;
  }
  std::string address = (*b)->address();
  return ShellAndAddress{std::move(*b), std::move(address)};
}
#else
// The desktop window, or the browser when asked for or without a display; an exit status when
// there is none to be had (or another copy was asked to show itself).
std::variant<ShellAndAddress, int> makeShell(companion::Services& services, bool browser) {
  const platform::DesktopApi* desktop = nullptr;
  if (!browser) {
    // Without a display variable the desktop shell is not even loaded.
    auto api = platform::haveDesktop() ? platform::loadDesktop()
                                       : core::Result<const platform::DesktopApi*>(nullptr);
    if (!api) log::error("app", {{"err", api.error()}});
    if (api && *api != nullptr && (*api)->displayAvailable()) {
      desktop = *api;
    } else {
      log::info("no display; serving the ui to the browser");
      browser = true;
    }
  }
  if (browser) {
    auto b = platform::web::BrowserShell::create(services);
    if (!b) {
      log::error("app", {{"err", b.error()}});
      return 1;
    }
    std::string address = (*b)->address();
    // In a graphical session (--browser) the displays and the calibration's paint windows come
    // from the desktop module; without one the browser shell has neither.
    if (platform::haveDesktop()) {
      if (auto api = platform::loadDesktop(); api && *api != nullptr) (*b)->useDesktop(*api);
    }
    return ShellAndAddress{std::move(*b), std::move(address)};
  }
  auto d = desktop->create(services);
  if (!d) {
    log::error("app", {{"err", d.error()}});
    return 1;
  }
  if (!*d) return 0;  // another copy runs and has been asked to show itself
  return ShellAndAddress{std::move(*d), {}};
}
#endif

// The updater's periodic check (which installs what it finds), and in developer mode one check
// shortly after start. Null without an updater.
std::unique_ptr<companion::Task> startUpdates(updater::Updater* up, bool devMode,
                                              OneShots& oneShots) {
  if (up == nullptr) return nullptr;
  auto periodic =
      std::make_unique<companion::Task>([up](const core::Context& ctx) { up->run(ctx); });
  periodic->run();
  if (devMode) {
    oneShots.start([up](const core::Context& ctx) {
      if (!ctx.sleep(kStartupCheckDelay)) return;
      if (auto r = up->check(ctx); !r) log::warn("startup update check", {{"err", r.error()}});
    });
  }
  return periodic;
}

// The tray menu's work runs on one-shot tasks, never on the shell's thread.
platform::TrayActions trayActions(OneShots& oneShots, companion::Companion& comp,
                                  updater::Updater* up) {
  platform::TrayActions actions;
  actions.flushOutbox = [&oneShots, &comp] {
    oneShots.start([&comp](const core::Context& ctx) {
      auto r = comp.tracker().flush(ctx);
      if (!r) log::warn("flush", {{"err", r.error()}});
    });
  };
  actions.checkForUpdates = [&oneShots, &comp, up] {
    bool live = companion::selfUpdateLive(version::isDevBuild(), comp.configCopy());
    oneShots.start(
        [up, live](const core::Context& ctx) { companion::trayUpdateCheck(up, live, ctx); });
  };
  return actions;
}

}  // namespace

int main(int argc, char** argv) {
  // A copy started to follow another (after an install or an update) lets that one end first,
  // and with it the single-instance lock it holds.
  core::awaitStarterExit();
#ifdef _WIN32
  // A program without a console window of its own: its log and "ui:" line go where it was
  // started to write them. They keep their bytes ("\n", not "\r\n") as on Linux.
  platform::win32::useGivenStandardStreams();
  core::binaryStandardStreams();
#else
  // The desktop shell's window runs as a process of its own, started from this executable.
  if (argc > 1 && std::string_view(argv[1]) == platform::kWindowProcessOption)
    return platform::runWindowProcess(argc, argv);
#endif
  auto parsed = parseArgs(argc, argv);
  if (auto* code = std::get_if<int>(&parsed)) return *code;
  const Args args = std::get<Args>(parsed);

  auto ring = setUpLogging();
  // A broken configuration file is reported and the returned record used.
  config::Loaded loaded = config::loadConfig();
  if (loaded.err) log::error("config", {{"err", *loaded.err}});
  const config::Config cfg = loaded.cfg;
  log::info("starting", {{"version", version::current()}, {"revision", version::shortRevision()}});

  auto claimed = claimInstance();
  if (auto* code = std::get_if<int>(&claimed)) return *code;
  auto instance = std::move(std::get<std::unique_ptr<platform::InstanceLock>>(claimed));

  companion::Companion comp(cfg);
  prepareCompanion(comp, loaded);
  auto upd = makeUpdater(comp, cfg);
  updater::Updater* up = upd ? upd->get() : nullptr;
  companion::Services services;
  companion::registerServices(
      services,
      {.companion = comp, .logs = ring, .updater = up, .executable = {}, .launcherIcon = [] {
         return platform::iconPng(platform::IconState::Watching, 256);
       }});

  if (auto s = platform::checkAssets(); !s) {  // the built-in web UI
    log::error("app", {{"err", s.error()}});
    return 1;
  }
  auto made = makeShell(services, args.browser);
  if (auto* code = std::get_if<int>(&made)) return *code;
  auto [shell, uiAddress] = std::move(std::get<ShellAndAddress>(made));
  comp.setApp(shell.get());
  if (instance) {
    instance->serve([app = shell.get(), uiAddress] {
      app->showMain();
      return uiAddress;
    });
  }
  // Every new log line goes to the UI.
  ring->setEmit([app = shell.get()](const std::string& line) { app->emit("log:line", line); });

  OneShots oneShots;
  if (!upd) log::warn("updater", {{"err", upd.error()}});
  auto periodicUpdates = startUpdates(up, cfg.DevMode, oneShots);
  // Closing the main window only hides it. The tray's icon follows the tracker worker.
  shell->createMainWindow(cfg.StartMinimized || args.minimized);
  shell->createTray(trayActions(oneShots, comp, up));
  comp.startWorkers();

  if (auto s = shell->run(); !s) {
    log::error("app", {{"err", s.error()}});
    std::fflush(stderr);
    std::_Exit(1);
  }

  // Shutdown: the tray's one-shot tasks are cancelled first, so that a flush against a slow
  // server ends at once; then the workers stop in reverse order, each waited for (which also
  // frees an outbox a one-shot flush may be waiting on); then the one-shots are waited for.
  oneShots.cancelAll();
  log::info("stopping workers");
  comp.stopWorkers();
  if (periodicUpdates) {
    periodicUpdates->cancel();
    periodicUpdates->wait();
  }
  oneShots.waitAll();
  if (!shell->drainCalls()) {
    // A UI call still uses the coordinator; leave without tearing it down under it.
    log::warn("leaving with ui calls under way");
    std::fflush(stderr);
    std::_Exit(0);
  }
  ring->setEmit(nullptr);
  comp.setApp(nullptr);
  instance.reset();  // its answers use the shell
  shell.reset();
  log::info("stopped");
  return 0;
}
