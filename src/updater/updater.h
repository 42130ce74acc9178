// Self-update from signed releases: reads the release manifest, reports what it finds as UI
// events, downloads and verifies the build for this platform, replaces the running executable
// atomically and restarts it. It knows nothing of the shell: events go to a callback.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "updater/key.h"
#include "updater/manifest.h"
#include "updater/verify.h"

namespace updater {

// Event names (payloads in README.md).
inline constexpr const char* kEventAvailable = "update:available";
inline constexpr const char* kEventNone = "update:none";
inline constexpr const char* kEventError = "update:error";
inline constexpr const char* kEventProgress = "update:progress";

inline constexpr size_t kMaxManifestBytes = 8u << 20;
inline constexpr std::chrono::seconds kManifestTimeout{30};
inline constexpr std::chrono::minutes kDownloadTimeout{30};
inline constexpr std::chrono::hours kDefaultInterval{24};
// The version of a build made without a version tag.
inline constexpr std::string_view kDevVersion = "0.0.0-dev";

inline constexpr std::string_view kNotSigned = "update manifest is not signed; refusing to install";
inline constexpr std::string_view kNoUpdate = "no update available";

using Emitter = std::function<void(std::string name, core::Json payload)>;
// Bytes written so far and the expected total (0 when unknown).
using ProgressFn = std::function<void(int64_t written, int64_t total)>;
// Starts the installed executable; returns only on failure.
using RestartFn =
    std::function<core::Status(const std::string& exe, const std::vector<std::string>& args)>;

struct Options {
  std::string currentVersion{kDevVersion};
  std::string manifestUrl;
  std::string publicKeyPem{kUpdatePublicKeyPem};
  std::chrono::milliseconds interval{kDefaultInterval};
  Target target = Target::running();
  // The executable to replace and restart; empty: the running one.
  std::string executablePath;
  // Arguments for the restart, the program name first; empty: the running process's own.
  std::vector<std::string> args;
  // Receives the update events; may be empty.
  Emitter emit;
  // How to start the new executable; empty: replace this process with it (execv).
  RestartFn restart;
  // Asked before each round of the periodic check; false skips the round (a developer build
  // outside developer mode never replaces itself). Empty: always.
  std::function<bool()> periodicAllowed;
};

class Updater {
 public:
  // Fails on an unusable key or current version, or when the executable cannot be found.
  static core::Result<std::unique_ptr<Updater>> create(Options opts);

  // One manifest check. A newer release is returned (and reported as update:available);
  // nullopt means none is newer (update:none). Failures are reported as update:error too.
  core::Result<std::optional<Release>> check(const core::Context& ctx);

  // Downloads the release's build, checks size, digest and signature, and puts it in place of
  // the executable. Refuses unsigned releases. Nothing is replaced on any failure.
  core::Status install(const core::Context& ctx, const Release& release,
                       const ProgressFn& progress = {});

  // Starts the executable again with the same arguments.
  core::Status restart();

  // What the UI's install button asks for: check, refuse when nothing newer or unsigned,
  // install, restart.
  core::Status installLatest(const core::Context& ctx);

  // The periodic check: every interval until ctx ends, check and install a signed newer
  // release (it runs from the next start, or at once after installLatest).
  void run(const core::Context& ctx);

  const std::string& executablePath() const { return exe_; }
  // The version installed on disk but not running yet (empty when none).
  std::string installedVersion() const;

 private:
  explicit Updater(Options opts) : opts_(std::move(opts)) {}
  void emit(const char* name, core::Json payload) const;
  // Emits update:error for e and hands it back.
  core::Error reported(core::Error e) const;
  core::Status installLocked(const core::Context& ctx, const Release& release,
                             const ProgressFn& progress);

  Options opts_;
  Version current_;
  PublicKey key_;
  std::string exe_;
  std::vector<std::string> args_;

  std::mutex installMu_;  // one install at a time
  mutable std::mutex mu_;
  std::string installed_;
};

}  // namespace updater
