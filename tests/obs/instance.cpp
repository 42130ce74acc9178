#include "obs/instance.h"

#include <filesystem>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/files.h"
#include "support/child.h"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

std::string readAll(const std::string& path) {
  return core::readFile(path, 64u << 20).value_or("");
}

std::string tail(const std::string& text, size_t n) {
  return text.size() <= n ? text : "…" + text.substr(text.size() - n);
}

}  // namespace

core::Result<std::string> blurPluginDir() {
  std::string dir = QORV_OBS_PLUGINS_DIR;
  if (!fs::exists(dir + "/obs-composite-blur/bin/64bit/obs-composite-blur.so"))
    return core::failf("the blur plug-in is not built in {} (build the obs_blur_plugin target)",
                       dir);
  return dir;
}

core::Result<std::unique_ptr<ObsInstance>> ObsInstance::start(const ObsOptions& options) {
  auto pw = core::randomHex(12);
  if (!pw) return core::fail(pw.error());
  std::vector<std::string> env = {
      "OBS_WIDTH=" + std::to_string(options.width),
      "OBS_HEIGHT=" + std::to_string(options.height),
      "OBS_FPS=" + std::to_string(options.fps),
      "OBS_LP_THREADS=" + std::to_string(options.lpThreads),
  };
  if (options.blurPlugin) {
    auto plugins = blurPluginDir();
    if (!plugins) return core::fail(plugins.error());
    env.push_back("OBS_PLUGINS=" + *plugins);
  }
  if (!options.display.empty()) env.push_back("OBS_DISPLAY=" + options.display);

  // The port is free when chosen but another process may take it before OBS binds: try again.
  std::string output;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::unique_ptr<ObsInstance> obs(new ObsInstance());
    if (obs->dir_.empty()) return core::fail("no folder for OBS");
    obs->password_ = *pw;
    obs->port_ = testsupport::freeLoopbackPort();
    if (obs->port_ == 0) return core::fail("no free loopback port");
    // The keeper stops exactly the processes the start script began, also when this process
    // dies in the middle of the start, and removes the folder.
    auto keeper = testsupport::Keeper::start(
        {.start = R"(/bin/sh "$1/start-obs.sh" "$2/instance" "$3" "$4")",
         .stop = R"(/bin/sh "$1/stop-obs.sh" "$2/instance"; rm -rf "$2")",
         .args = {QORV_OBS_TOOLS_DIR, obs->dir_, std::to_string(obs->port_), *pw},
         .outputPath = obs->dir_ + "/start.out",
         .extraEnv = env});
    if (!keeper) return core::fail(keeper.error());
    obs->keeper_ = std::move(*keeper);
    output = readAll(obs->dir_ + "/start.out");
    if (obs->keeper_->startStatus() == 0 && output.find("ready ") != std::string::npos) return obs;
    output += "\nobs.log: " + tail(readAll(obs->dir_ + "/instance/obs.log"), 1500) +
              "\nforward.log: " + tail(readAll(obs->dir_ + "/instance/forward.log"), 500);
    // obs goes out of scope here: its keeper stops whatever is left and removes the folder.
  }
  return core::failf("start-obs.sh failed: {}", tail(output, 4000));
}

void ObsInstance::stop() {
  if (keeper_) keeper_->stop();
  keeper_.reset();
}

ObsInstance::~ObsInstance() {
  stop();
}

obsclient::ConnectOptions ObsInstance::connectOptions() const {
  return obsclient::ConnectOptions{.Host = "127.0.0.1", .Port = port_, .Password = password_};
}

std::string ObsInstance::log() const {
  return readAll(dir_ + "/instance/obs.log");
}

}  // namespace testsupport
