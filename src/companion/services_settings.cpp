// SettingsService: the settings form (read, defaults, save with its warnings and restarts), the
// file pickers, Oodle detection, account candidates, pairing, and the install prompt.

#include <chrono>
#include <cstdlib>
#include <thread>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "companion/autostart.h"
#include "companion/install.h"
#include "companion/pairing.h"
#include "companion/services_register.h"
#include "config/config.h"
#include "core/environment.h"
#include "core/json.h"
#include "core/process.h"
#include "oodle/find.h"
#include "oodle/installed.h"
#include "updater/manifest.h"
#include "version/version.h"

namespace companion {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSvc = "SettingsService";

core::Result<core::Json> configJson(const config::Config& c) {
  return core::parseJson(config::marshalConfig(c));
}

// The form's record: the same keys as config.json.
core::Result<config::Config> configFromJson(const core::Json& j) {
  return config::unmarshalConfig(core::marshalJson(j));
}

std::string executableFor(const ServiceDeps& deps) {
  if (!deps.executable.empty()) return deps.executable;
  auto exe = runningExecutable();
  return exe ? *exe : std::string();
}

core::Result<core::Json> save(Companion& c, const ServiceDeps& deps, const core::Json& form) {
  auto incoming = configFromJson(form);
  if (!incoming) return core::fail(incoming.error());
  incoming->normalize();
  // A credential pasted in capitals is the same hexadecimal code; it is stored in lower case.
  if (std::string& t = incoming->HookToken;
      t.size() == 64 &&
      std::all_of(t.begin(), t.end(), [](unsigned char ch) { return std::isxdigit(ch); }))
    std::transform(t.begin(), t.end(), t.begin(),
                   [](unsigned char ch) { return std::tolower(ch); });

  // The form does not edit these; they keep their live values whatever the page sent.
  auto stored = c.updateConfig([&](config::Config& live) -> core::Status {
    config::Config rec = *incoming;
    rec.DevMode = live.DevMode;
    rec.InstallDismissed = live.InstallDismissed;
    rec.ScribeArmed = live.ScribeArmed;
    rec.STTProvider = live.STTProvider;
    rec.OBSHost = live.OBSHost;
    rec.OBSPort = live.OBSPort;
    rec.OBSPassword = live.OBSPassword;
    rec.CameraSetups = live.CameraSetups;
    live = std::move(rec);
    return {};
  });
  if (!stored) return core::fail(stored.error());

  core::Json warnings = core::Json::array();
  for (auto& w : config::configWarnings(*stored)) warnings.push_back(std::move(w));
  if (auto a = applyAutostart(stored->Autostart, executableFor(deps)); !a)
    warnings.push_back("autostart: " + a.error().text());
  c.restartWorkers();
  return warnings;
}

core::Result<std::string> pickPath(Companion& c, const std::string& kind,
                                   const std::optional<std::string>& field) {
  if (kind != "demos" && kind != "oodle")
    return core::failf("unknown picker {}", core::quote(kind));
  App* app = c.app();
  if (app == nullptr) return core::fail("no window to show a file dialog in");
  // The dialog opens at what the field holds now (the page sends it), else at the saved value.
  std::string startAt = field.value_or("");
  if (startAt.empty()) {
    config::Config cfg = c.configCopy();
    startAt = kind == "demos" ? cfg.demosDirOrDefault() : cfg.OodleDLL;
  }
  if (kind == "demos") return app->pickDirectory("Pick the demos directory", startAt);
  return app->pickFile("Pick the Oodle DLL",
                       {FileFilter{"Oodle library (liboo2core*.so*)", {"*.so", "*.so.*", "*.dll"}}},
                       startAt);
}

// Why the install prompt does not apply to this copy; empty when it does. The prompt and the
// install itself answer by the same rule, so that no call installs what the page never offered.
std::string installRefusal(const InstallState& st, const config::Config& cfg) {
  // Release builds offer the install to everyone; developer builds only in developer mode.
  if (version::isDevBuild() && !cfg.DevMode)
    return "developer builds offer the install only in developer mode";
  if (st.installed)
    return st.from.empty() ? "the running executable cannot be found"
                           : fmt::format("already installed at {}", st.from);
  if (cfg.InstallDismissed) return "the install prompt was dismissed";
  return {};
}

core::Result<core::Json> installStateJson(Companion& c, const ServiceDeps& deps) {
  InstallState st = currentInstallState(deps.executable);
  core::Json out = core::Json::object();
  out["prompt"] = installRefusal(st, c.configCopy()).empty();
  out["from"] = st.from;
  out["to"] = st.to;
  return out;
}

core::Status installNowCall(Companion& c, const ServiceDeps& deps) {
  InstallState st = currentInstallState(deps.executable);
  if (auto why = installRefusal(st, c.configCopy()); !why.empty())
    return core::fail("install is not offered: " + why);
#ifdef _WIN32
  const std::string appData = core::getEnv("APPDATA").value_or("");
  if (appData.empty()) return core::fail("install: %APPDATA% is not set");
  if (auto s = installNowWindows(st, startMenuShortcut(appData), c.configCopy().Autostart,
                                 core::currentProcessId());
      !s)
    return s;
#else
  const char* home = std::getenv("HOME");
  std::string icon;
  if (deps.launcherIcon) {
    if (auto png = deps.launcherIcon()) icon = std::move(*png);
  }
  if (auto s = installNow(st, home == nullptr ? "" : home, core::currentProcessId(), icon); !s)
    return s;
#endif
  // The answer reaches the page first; then the application quits and the installed copy,
  // waiting for this process to end, starts.
  App* app = c.app();
  if (app != nullptr) {
    std::thread([app] {
      std::this_thread::sleep_for(300ms);
      app->quit();
    }).detach();
  }
  return {};
}

}  // namespace

void registerSettingsService(Services& s, const ServiceDeps& deps) {
  Companion* c = &deps.companion;
  auto pairing = std::make_shared<Pairing>(*c, [c] { c->restartWorkers(); });

  s.bind(kSvc, "Get", [c] { return configJson(c->configCopy()); });
  // Why config.json could not be used at start; empty once a save has written a good one.
  s.bind(kSvc, "ConfigProblem", [c] { return c->configProblem(); });
  s.bind(kSvc, "Platform", [c] {
    core::Json out = core::Json::object();
    out["os"] = updater::Target::running().os;  // "linux", "windows"
    out["dev_build"] = version::isDevBuild();
    out["dev_mode"] = c->configCopy().DevMode;
    return out;
  });
  s.bind(kSvc, "ToggleDevMode", [c]() -> core::Result<bool> {
    auto stored = c->updateConfig([](config::Config& cfg) {
      cfg.DevMode = !cfg.DevMode;
      return core::Status{};
    });
    if (!stored) return core::fail(stored.error());
    return stored->DevMode;
  });
  s.bind(kSvc, "Defaults", [] {
    core::Json out = core::Json::object();
    out["server_url"] = std::string(config::kDefaultServerURL);
    out["demos_dir"] = config::defaultDemosDir();
    out["oodle_dll"] = "";  // found on request (DetectOodle), never guessed into the form
    return out;
  });
  s.bind(kSvc, "Save", [c, deps](const core::Json& form) { return save(*c, deps, form); });
  s.bind(kSvc, "PickPath", [c](const std::string& kind, const std::optional<std::string>& field) {
    return pickPath(*c, kind, field);
  });
  s.bind(kSvc, "DetectOodle", [c] {
#ifdef _WIN32
    return oodle::findGameLibrary(
        {.configured = c->configCopy().OodleDLL, .manifestsDir = oodle::launcherManifestsDir()});
#else
    const char* home = std::getenv("HOME");
    return oodle::findLibrary({.configured = c->configCopy().OodleDLL,
                               .home = home == nullptr ? "" : home,
                               .systemDirs = oodle::systemLibraryDirs()});
#endif
  });
  s.bind(kSvc, "AccountCandidates", [c] {
    core::Json out = core::Json::array();
    for (const auto& [id, name] : c->tracker().owners()) {
      core::Json o = core::Json::object();
      o["id"] = id;
      o["name"] = name;
      out.push_back(std::move(o));
    }
    return out;
  });
  s.bind(kSvc, "PairStart", [pairing] { return pairing->start(); });
  s.bind(kSvc, "PairPoll", [pairing]() -> core::Result<core::Json> {
    auto ans = pairing->poll();
    if (!ans) return core::fail(ans.error());
    core::Json out = core::Json::object();
    out["status"] = ans->status;
    out["channel"] = ans->channel;
    return out;
  });
  // Where the pairing in progress is approved, as a link for the page; and whom the last
  // approval of this run paired with.
  s.bind(kSvc, "PairLink", [pairing] { return pairing->approveURL(); });
  s.bind(kSvc, "PairedChannel", [pairing] { return pairing->pairedChannel(); });
  // The pairing in progress (null when none), so that a page loaded again — a reload, a second
  // tab — shows the same code and goes on polling. The secret stays here.
  s.bind(kSvc, "PairCurrent", [pairing] {
    auto p = pairing->current();
    if (!p) return core::Json(nullptr);
    core::Json out = core::Json::object();
    out["code"] = p->Code;
    out["approve_url"] = p->ApproveURL;
    return out;
  });
  // The browser-extension folder: its version, the last sync and its error.
  s.bind(kSvc, "Extension", [c] { return c->extSync().state().toJson(); });
  s.bind(kSvc, "InstallState", [c, deps] { return installStateJson(*c, deps); });
  s.bind(kSvc, "InstallNow", [c, deps] { return installNowCall(*c, deps); });
  s.bind(kSvc, "DismissInstall", [c]() -> core::Status {
    auto stored = c->updateConfig([](config::Config& cfg) {
      cfg.InstallDismissed = true;
      return core::Status{};
    });
    if (!stored) return core::fail(stored.error());
    return {};
  });
}

}  // namespace companion
