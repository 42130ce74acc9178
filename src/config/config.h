// The settings record, its file config.json, and the folders derived from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"

namespace config {

// The service's server when nothing else is configured.
inline constexpr std::string_view kDefaultServerURL = "https://zozidovid.com";

// One display as seen by one camera.
struct CameraScreen {
  std::string ScreenID;
  std::string Name;
  std::string Filter;
  std::string MaskFile;
  std::string FrameFile;
  core::TimePoint CalibratedAt = core::kZeroTime;  // zero: never calibrated (key left out)
  double Coverage = 0;
  bool operator==(const CameraScreen&) const = default;
};

// One camera source and the displays it sees.
struct CameraSetup {
  std::string ID;
  std::string Name;
  std::string Source;
  std::vector<CameraScreen> Screens;
  bool operator==(const CameraSetup&) const = default;
};

struct Config {
  std::string ServerURL;
  std::string HookToken;
  std::string OodleDLL;
  std::string DemosDir;
  std::string AccountID;
  bool Autostart = false;
  bool StartMinimized = false;
  bool ScribeArmed = false;
  std::string ScribeDeviceID;
  std::string STTProvider;
  std::string STTAPIKey;
  std::string OBSHost;
  int64_t OBSPort = 0;
  std::string OBSPassword;
  // nullopt: no list was ever set (written as null).
  std::optional<std::vector<CameraSetup>> CameraSetups;
  bool DevMode = false;
  bool InstallDismissed = false;

  bool operator==(const Config&) const = default;

  // Clean-up of user input before a save.
  void normalize();
  // DemosDir, or the default demos folder when it is empty.
  std::string demosDirOrDefault() const;
};

// JSON objects of the camera records (also what the UI receives).
core::Json cameraScreenJson(const CameraScreen& s);
core::Json cameraSetupJson(const CameraSetup& s);
core::Result<CameraScreen> cameraScreenFromJson(const core::Json& j);
core::Result<CameraSetup> cameraSetupFromJson(const core::Json& j);

// The file's bytes: all keys in order, two-space indentation, no newline after the brace.
std::string marshalConfig(const Config& c);
// Reads the file's bytes; unknown keys are ignored, missing keys keep their empty values.
core::Result<Config> unmarshalConfig(std::string_view data);

// Environment lookup for first-run seeding: trimmed, one pair of surrounding double quotes
// dropped; unset or empty gives the fallback.
std::string Env(const char* key, std::string_view fallback);

std::string cleanPath(std::string_view text);

// The configuration folder: $XDG_CONFIG_HOME (else $HOME/.config) joined with qorv-companion.
core::Result<std::string> configDir();
core::Result<std::string> configPath();
core::Result<std::string> extensionDir();
std::string defaultDemosDir();
// configDir()/outbox/<16 hex of sha256(server url without trailing slashes + "\n" + token)>.
core::Result<std::string> outboxDir(const Config& c);

// Reads config.json once; always returns a usable record next to the error (see README.md).
struct Loaded {
  Config cfg;
  std::optional<core::Error> err;
  // Where a file that could not be parsed was copied before anything may overwrite it
  // (config.json.broken beside it; the newest such file is kept). Empty when nothing was kept.
  std::string keptAs;
};
Loaded loadConfig();

core::Status validateConfig(const Config& c);
// Validates, then writes atomically (folder 0700, file 0600, config.json.tmp renamed over).
core::Status saveConfig(const Config& c);
std::vector<std::string> configWarnings(const Config& c);

}  // namespace config
