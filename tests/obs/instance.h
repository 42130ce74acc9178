// Test support for real OBS Studio: one headless instance per call of ObsInstance::start (its
// own X server, or an existing display), reachable on a loopback port with a random password,
// optionally with the Composite Blur plug-in that the build compiles from the shared sources.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "obsclient/obs.h"
#include "support/keeper.h"
#include "support/tempdir.h"

namespace testsupport {

struct ObsOptions {
  bool blurPlugin = false;  // load the Composite Blur plug-in built into the build tree
  std::string display;      // ":N" to run on that X display; empty = a private Xvfb
  int width = 320;          // canvas size; sources keep their own sizes
  int height = 180;
  int fps = 10;       // a low frame rate keeps the software renderer's load small
  int lpThreads = 2;  // software rendering threads
};

class ObsInstance {
 public:
  // Starts OBS and returns once its websocket answers an identification. The error carries the
  // start script's output and the end of OBS's log.
  static core::Result<std::unique_ptr<ObsInstance>> start(const ObsOptions& options = {});
  // Stops exactly the processes that start() started and removes the folder. The same happens
  // when the test process dies without getting here (a crash, a time-out kill).
  ~ObsInstance();
  ObsInstance(const ObsInstance&) = delete;
  ObsInstance& operator=(const ObsInstance&) = delete;

  int port() const { return port_; }
  const std::string& password() const { return password_; }
  const std::string& dir() const { return dir_; }  // scratch folder, removed with the instance
  obsclient::ConnectOptions connectOptions() const;
  // OBS's own log (obs.log in the folder).
  std::string log() const;  // empty once stopped
  // Stops OBS now (also done by the destructor).
  void stop();

 private:
  ObsInstance() = default;
  testsupport::TempDir folder_{"qorv-obs"};
  std::string dir_ = folder_.path();
  std::string password_;
  int port_ = 0;
  std::optional<testsupport::Keeper> keeper_;  // stops OBS when this process lets go or dies
};

// Folder holding the plug-in as OBS_PLUGINS expects it (obs-composite-blur/bin/64bit/…), built
// by the obs_blur_plugin target; an error when it is missing.
core::Result<std::string> blurPluginDir();

}  // namespace testsupport
