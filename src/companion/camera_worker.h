// The camera blur's face to the UI: the OBS connection settings, the camera setups with their
// live filter state, switching blur filters, the calibration run and the mask preview. Nothing
// runs in the background: every operation runs on its caller's task and opens its own OBS
// connection; at most one calibration runs at a time. The worker's own state (which setup is
// being calibrated) sits behind its own mutex, which is never held across input/output, waits
// or event emission.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "obsclient/obs.h"

namespace companion {

class Companion;
class ScreenPainter;
struct CalibrationRun;

// Wait between covering the displays and the first display's capture.
inline constexpr std::chrono::milliseconds kCoverWait{700};
// The Composite Blur plug-in's public project page.
inline constexpr std::string_view kBlurPluginPage =
    "https://obsproject.com/forum/resources/composite-blur.1780/";

// The payload of camera:progress.
struct CameraProgress {
  std::string Setup;
  std::string Screen;  // empty for lines about the whole setup
  std::string Text;
  bool Done = false;  // the last event of a calibration
  std::string Error;  // on a failed calibration's last event; left out when empty
  core::Json toJson() const;
};

// One setup with its live OBS state.
struct CameraSetupStatus {
  config::CameraSetup Setup;
  std::string SourceProblem;
  std::map<std::string, obsclient::FilterState> Filters;  // by screen id
  core::Json toJson() const;
};

// The result of CameraService.Status and SaveOBS.
struct CameraStatus {
  std::string OBS;  // "connected" or "unreachable"
  std::string Problem;
  obsclient::Info Info;
  std::vector<CameraSetupStatus> Setups;
  std::string Calibrating;  // id of the setup being calibrated
  core::Json toJson() const;
};

// One display of the computer, for the setup form.
struct ScreenInfo {
  std::string ID;
  std::string Name;
  int Width = 0;
  int Height = 0;
  bool Primary = false;
  core::Json toJson() const;
};

// 8 lower-case hex digits from the secure random source.
core::Result<std::string> newSetupID();
// "masks" in the configuration folder.
core::Result<std::string> masksDir();

class CameraWorker {
 public:
  // `c` gives the configuration, the shell and the event sink; it outlives the worker.
  explicit CameraWorker(Companion& c);
  ~CameraWorker();  // stop()
  CameraWorker(const CameraWorker&) = delete;
  CameraWorker& operator=(const CameraWorker&) = delete;

  // Ends a running calibration early (at shutdown) and waits until it has cleaned up. Later
  // calibrations fail at once.
  void stop();

  // ---- CameraService ----
  CameraStatus status();
  std::vector<ScreenInfo> screens();
  core::Result<std::vector<obsclient::Input>> inputs();
  core::Result<CameraStatus> saveOBS(const std::string& host, int64_t port,
                                     const std::string& password);
  core::Result<config::CameraSetup> saveSetup(const config::CameraSetup& input);
  core::Status deleteSetup(const std::string& id);
  // Runs the calibration, then emits its last camera:progress event; returns the run's error.
  core::Status calibrate(const std::string& id);
  core::Status setEnabled(const std::string& id, const std::string& screenID, bool on);
  core::Result<std::string> preview(const std::string& id, const std::string& screenID);
  core::Status openPluginPage();

  // The id of the setup being calibrated; empty when none.
  std::string calibrating();

 private:
  // The calibration: prepare (OBS, the source, the folder, the displays covered), then each
  // display (detection, its files and filter, saved into the setup as it is now), then finish
  // (uncover, switch the filters on again, close OBS).
  core::Status run(const core::Context& ctx, const std::string& id);
  core::Status prepare(const core::Context& ctx, CalibrationRun& run);
  core::Status calibrateDisplay(const core::Context& ctx, CalibrationRun& run, size_t i);
  core::Status saveDisplay(CalibrationRun& run, size_t i);
  bool setupDeleted(const CalibrationRun& run);
  void finish(CalibrationRun& run);
  core::Result<std::unique_ptr<obsclient::Client>> obsConnect();
  // Removes what the displays left behind: their filters on the source and their files.
  void dropScreens(const std::string& source, const std::vector<config::CameraScreen>& screens);
  void progress(const std::string& setup, const std::string& screen, const std::string& text);

  Companion& c_;

  std::mutex mu_;  // guards everything below
  std::string calibrating_;
  bool stopped_ = false;
  core::CancelFunc cancelRun_;    // ends the running calibration's waits
  std::condition_variable idle_;  // signalled when calibrating_ is cleared
};

}  // namespace companion
