/*
 * Keeps the camera setups and runs their calibration, which gives each display a mask file and an
 * OBS filter pointed at it. calibrate calls run, which claims the worker, lets prepare open OBS
 * and cover the displays, sends each display through calibrateDisplay and saveDisplay, and ends in
 * finish. mu_ guards calibrating_, cancelRun_ and stopped_, and is not held during the OBS or file
 * work. Setups can be edited while a run goes on, so the run works on its own copy and looks the
 * setup up again whenever it saves.
 */
#include "companion/camera_worker.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>

#include <fmt/format.h>

#include "calibration/calibrate.h"
#include "companion/camera_png.h"
#include "companion/companion.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/timefmt.h"

namespace companion {

namespace {

namespace fs = std::filesystem;
namespace log = core::log;

// A setup id names the setup's mask folder: it must stay one plain path component.
bool plainName(const std::string& id) {
  // The result is joined to the masks folder and may be deleted recursively: an empty id or "."
  // would name the folder of all setups, and ".." the configuration folder above it.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
         id.find('\0') == std::string::npos;
}

// The last setup with this id, or -1.
int findSetup(const std::vector<config::CameraSetup>& list, const std::string& id) {
  // Counts down in a signed index, so an empty list starts at -1 and skips the loop.
  for (int i = static_cast<int>(list.size()) - 1; i >= 0; --i) {
    if (list[static_cast<size_t>(i)].ID == id) return i;
  }
  return -1;
}

void removeQuietly(const std::string& path) {
  if (path.empty()) return;
  // The error_code form does not throw; a file that is already gone or cannot be removed is passed
  // over.
  std::error_code ec;
  fs::remove(path, ec);
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// Copies a display's calibration state (everything but its id and name).
void takeState(config::CameraScreen& to, const config::CameraScreen& from) {
  // Used in both directions: saveSetup carries the stored state into an edited setup, saveDisplay
  // puts a run's new state into the configuration. A new state field has to be added here, or both
  // would lose it.
  to.Filter = from.Filter;
  to.MaskFile = from.MaskFile;
  to.FrameFile = from.FrameFile;
  to.CalibratedAt = from.CalibratedAt;
  to.Coverage = from.Coverage;
}

}  // namespace

// ---- records ----

core::Json CameraProgress::toJson() const {
  core::Json j = core::Json::object();
  j["setup"] = Setup;
  j["screen"] = Screen;
  j["text"] = Text;
  j["done"] = Done;
  // The key is left out when there is no error, so its presence alone marks a failure.
  if (!Error.empty()) j["error"] = Error;
  return j;
}

core::Json CameraSetupStatus::toJson() const {
  core::Json j = config::cameraSetupJson(Setup);
  j["source_problem"] = SourceProblem;
  core::Json filters = core::Json::object();
  // Keyed by display id, not by filter name.
  for (const auto& [id, st] : Filters) filters[id] = st.toJson();
  j["filters"] = filters;
  return j;
}

core::Json CameraStatus::toJson() const {
  core::Json j = core::Json::object();
  j["obs"] = OBS;
  j["problem"] = Problem;
  j["info"] = Info.toJson();
  // No setups are sent as null, not as an empty array, so a reader has to accept both kinds.
  if (Setups.empty()) {
    j["setups"] = nullptr;
  } else {
    core::Json list = core::Json::array();
    for (const auto& s : Setups) list.push_back(s.toJson());
    j["setups"] = list;
  }
  j["calibrating"] = Calibrating;
  return j;
}

core::Json ScreenInfo::toJson() const {
  core::Json j = core::Json::object();
  j["id"] = ID;
  j["name"] = Name;
  j["width"] = Width;
  j["height"] = Height;
  j["primary"] = Primary;
  return j;
}

core::Result<std::string> newSetupID() {
  // The id also becomes a folder name; hex digits pass plainName.
  return core::randomHex(4);
}

core::Result<std::string> masksDir() {
  auto dir = config::configDir();
  if (!dir) return core::fail(dir.error());
  return (fs::path(*dir) / "masks").string();
}

// ---- worker ----

CameraWorker::CameraWorker(Companion& c) : c_(c) {}

CameraWorker::~CameraWorker() {
  stop();
}

void CameraWorker::stop() {
  std::unique_lock lk(mu_);
  // Set under the same lock run takes for its checks, so no calibration can start after this
  // point.
  stopped_ = true;
  if (cancelRun_) cancelRun_();
  // The run's clean-ups (uncovering the displays, switching the filters on again) finish first.
  idle_.wait(lk, [this] { return calibrating_.empty(); });
}

std::string CameraWorker::calibrating() {
  std::lock_guard lk(mu_);
  return calibrating_;
}

void CameraWorker::progress(const std::string& setup, const std::string& screen,
                            const std::string& text) {
  c_.emit("camera:progress",
          CameraProgress{.Setup = setup, .Screen = screen, .Text = text}.toJson());
}

core::Result<std::unique_ptr<obsclient::Client>> CameraWorker::obsConnect() {
  // Read afresh for each connection, so newly saved OBS settings count from the next call on.
  config::Config cfg = c_.configCopy();
  return obsclient::Connect(cfg.OBSHost, cfg.OBSPort, cfg.OBSPassword);
}

CameraStatus CameraWorker::status() {
  CameraStatus st;
  std::vector<config::CameraSetup> setups =
      c_.configCopy().CameraSetups.value_or(std::vector<config::CameraSetup>{});
  st.Calibrating = calibrating();
  auto client = obsConnect();
  // A failed connection is part of the answer, not an error: the setups are still listed, only
  // without filter states.
  if (!client) {
    st.OBS = "unreachable";
    st.Problem = client.error().text();
  } else {
    st.OBS = "connected";
    // The connection stands even when the check fails, so OBS stays "connected" and only the
    // problem text is set.
    if (auto info = (*client)->Check(); !info) {
      st.Problem = info.error().text();
    } else {
      st.Info = *info;
    }
  }
  for (const auto& s : setups) {
    CameraSetupStatus ss{.Setup = s};
    if (client) {
      std::vector<std::string> names;
      for (const auto& sc : s.Screens) {
        // Displays not calibrated yet have no filter to ask for.
        if (!sc.Filter.empty()) names.push_back(sc.Filter);
      }
      std::map<std::string, obsclient::FilterState> states;
      // A failure here belongs to this setup alone. states then stays empty, and each of its
      // displays gets a default FilterState below.
      if (auto got = (*client)->FilterStates(s.Source, names); !got) {
        ss.SourceProblem = got.error().text();
      } else {
        states = std::move(*got);
      }
      for (const auto& sc : s.Screens) {
        auto it = sc.Filter.empty() ? states.end() : states.find(sc.Filter);
        ss.Filters[sc.ScreenID] = it != states.end() ? it->second : obsclient::FilterState{};
      }
    }
    st.Setups.push_back(std::move(ss));
  }
  if (client) (void)(*client)->Close();
  return st;
}

std::vector<ScreenInfo> CameraWorker::screens() {
  std::vector<ScreenInfo> out;
  App* app = c_.app();
  // Without a shell the list is empty, which callers cannot tell from a computer without displays.
  if (app == nullptr) return out;
  for (const auto& d : app->displays()) {
    out.push_back(
        {.ID = d.id, .Name = d.name, .Width = d.width, .Height = d.height, .Primary = d.primary});
  }
  return out;
}

core::Result<std::vector<obsclient::Input>> CameraWorker::inputs() {
  auto client = obsConnect();
  if (!client) return core::fail(client.error());
  // Kept as a result, so the connection is closed before either the list or its error is returned.
  auto list = (*client)->Inputs();
  (void)(*client)->Close();
  return list;
}

core::Result<CameraStatus> CameraWorker::saveOBS(const std::string& host, int64_t port,
                                                 const std::string& password) {
  auto saved = c_.updateConfig([&](config::Config& cfg) -> core::Status {
    cfg.OBSHost = host;
    cfg.OBSPort = port;
    cfg.OBSPassword = password;
    // Normalised within the update, so the stored values are the ones later connections use.
    cfg.normalize();
    return {};
  });
  if (!saved) return core::fail(saved.error());
  // status connects with the settings just saved, so the answer shows at once whether they work.
  return status();
}

core::Result<config::CameraSetup> CameraWorker::saveSetup(const config::CameraSetup& input) {
  if (input.Source.empty()) return core::fail("pick the camera source");
  std::string name = core::trimSpace(input.Name);
  // A name of nothing but spaces is empty after trimming and falls back to the source's name.
  if (name.empty()) name = input.Source;
  if (input.Screens.empty()) return core::fail("tick at least one display");

  config::CameraSetup stored{.ID = input.ID, .Name = name, .Source = input.Source};
  // From the caller only which displays and their names: the calibration state (filter, files)
  // is the companion's own, so a caller can never point a setup at files or filters it did not
  // make (they are deleted with the setup).
  for (const auto& sc : input.Screens)
    stored.Screens.push_back({.ScreenID = sc.ScreenID, .Name = sc.Name});

  // Filled inside the update and used after it: the setup as it was before, and the display states
  // whose filters and files have to go.
  std::optional<config::CameraSetup> existing;
  std::vector<config::CameraScreen> drop;
  auto saved = c_.updateConfig([&](config::Config& cfg) -> core::Status {
    existing.reset();
    drop.clear();
    // The list is optional in the configuration; this makes it present and keeps the entries it
    // had.
    auto& list =
        cfg.CameraSetups.emplace(cfg.CameraSetups.value_or(std::vector<config::CameraSetup>{}));
    int at = findSetup(list, input.ID);
    if (at >= 0) {
      existing = list[static_cast<size_t>(at)];
      for (const auto& ex : existing->Screens) {
        // Displays are matched by id, so a renamed or reordered display keeps its calibration.
        auto it = std::find_if(stored.Screens.begin(), stored.Screens.end(),
                               [&](const auto& s) { return s.ScreenID == ex.ScreenID; });
        if (it != stored.Screens.end()) {
          takeState(*it, ex);
        } else {
          drop.push_back(ex);
        }
      }
      // Filters sit on the old source, so no calibration survives a change of source. With A and B
      // stored and A and C requested, B was put into drop above; A follows here with its state,
      // and C with empty names that dropScreens skips.
      if (stored.Source != existing->Source) {
        for (auto& sc : stored.Screens) {
          drop.push_back(sc);
          // The new value is built completely before it is assigned, so id and name survive while
          // the rest is reset.
          sc = {.ScreenID = sc.ScreenID, .Name = sc.Name};
        }
      }
      list[static_cast<size_t>(at)] = stored;
    } else {
      // An empty or unknown id makes a new setup; the id the caller sent is not kept.
      auto id = newSetupID();
      if (!id) return core::fail(id.error());
      stored.ID = *id;
      list.push_back(stored);
    }
    return {};
  });
  if (!saved) return core::fail(saved.error());
  // Only after a successful save, as the old configuration still refers to these files and filters
  // until then. The old source is passed because the filters are on it.
  if (existing) dropScreens(existing->Source, drop);
  return stored;
}

core::Status CameraWorker::deleteSetup(const std::string& id) {
  std::optional<config::CameraSetup> removed;
  auto saved = c_.updateConfig([&](config::Config& cfg) -> core::Status {
    removed.reset();
    if (cfg.CameraSetups) {
      std::erase_if(*cfg.CameraSetups, [&](const config::CameraSetup& s) {
        if (s.ID != id) return false;
        removed = s;
        return true;
      });
    }
    // Failing inside the update makes the whole call fail, so nothing below runs for an unknown
    // id.
    if (!removed) return core::fail("unknown setup");
    return {};
  });
  if (!saved) return core::fail(saved.error());
  dropScreens(removed->Source, removed->Screens);
  // Removes what dropScreens does not know of, such as files of a run that were not saved yet. The
  // id check keeps the recursive delete inside the masks folder.
  if (auto dir = masksDir(); dir && plainName(id)) {
    std::error_code ec;
    fs::remove_all(fs::path(*dir) / id, ec);
  }
  return {};
}

void CameraWorker::dropScreens(const std::string& source,
                               const std::vector<config::CameraScreen>& screens) {
  std::unique_ptr<obsclient::Client> client;
  for (const auto& sc : screens) {
    if (!sc.Filter.empty()) {
      // Connected only when the first filter turns up, so a setup that was never calibrated is
      // dropped without OBS.
      if (!client) {
        if (auto opened = obsConnect(); opened) {
          client = std::move(*opened);
        } else {
          log::warn("camera: filters left in OBS", {{"err", opened.error()}});
        }
      }
      if (client) {
        if (auto s = client->RemoveFilter(source, sc.Filter); !s) {
          log::warn("camera: remove filter", {{"filter", sc.Filter}, {"err", s.error()}});
        }
      }
    }
    // Done whether or not OBS could be reached: the files go even when a filter has to stay.
    removeQuietly(sc.MaskFile);
    removeQuietly(sc.FrameFile);
  }
  if (client) (void)client->Close();
}

core::Status CameraWorker::setEnabled(const std::string& id, const std::string& screenID, bool on) {
  auto setups = c_.configCopy().CameraSetups.value_or(std::vector<config::CameraSetup>{});
  int at = findSetup(setups, id);
  if (at < 0) return core::fail("unknown setup");
  const config::CameraSetup& setup = setups[static_cast<size_t>(at)];
  // "blur all" over displays none of which has a filter would switch nothing and say nothing.
  if (screenID.empty() && std::none_of(setup.Screens.begin(), setup.Screens.end(),
                                       [](const auto& sc) { return !sc.Filter.empty(); }))
    return core::failf("no display of {} is calibrated yet", setup.Name);
  auto client = obsConnect();
  if (!client) return core::fail(client.error());
  // Starts as success; the first failure replaces it and ends the loop, and displays switched
  // before it stay switched.
  core::Status result;
  for (const auto& sc : setup.Screens) {
    if (!screenID.empty() && sc.ScreenID != screenID) continue;
    if (sc.Filter.empty()) {
      // With no display named, uncalibrated ones are passed over; a display asked for by id gets
      // an error instead.
      if (screenID.empty()) continue;
      result = core::failf("{} is not calibrated yet", sc.Name);
      break;
    }
    if (auto s = (*client)->SetFilterEnabled(setup.Source, sc.Filter, on); !s) {
      result = s;
      break;
    }
  }
  (void)(*client)->Close();
  return result;
}

core::Result<std::string> CameraWorker::preview(const std::string& id,
                                                const std::string& screenID) {
  // Only the file names are taken from the configuration; the files are read without any lock.
  auto setups = c_.configCopy().CameraSetups.value_or(std::vector<config::CameraSetup>{});
  for (const auto& s : setups) {
    if (s.ID != id) continue;
    for (const auto& sc : s.Screens) {
      if (sc.ScreenID == screenID && !sc.MaskFile.empty()) {
        // Qualified, because the member of the same name would hide the free function.
        return companion::preview(sc.FrameFile, sc.MaskFile);
      }
    }
  }
  return core::fail("not calibrated");
}

core::Status CameraWorker::openPluginPage() {
  App* app = c_.app();
  if (app == nullptr) return core::fail("no shell to open the page with");
  return app->openURL(kBlurPluginPage);
}

// ---- calibration ----

core::Status CameraWorker::calibrate(const std::string& id) {
  // The only caller of run here, with a context that nothing else cancels; stop ends it through
  // cancelRun_.
  core::Status st = run(core::Context::background(), id);
  // Done is set on success and failure alike, and Screen stays empty because the line speaks for
  // the whole run.
  CameraProgress last{.Setup = id, .Done = true};
  if (st) {
    last.Text = "calibration done";
  } else {
    last.Text = st.error().text();
    last.Error = st.error().text();
  }
  c_.emit("camera:progress", last.toJson());
  return st;
}

namespace {

// Shared by the checks before and after writing and by the save, so a deleted setup reads the same
// wherever it is noticed.
constexpr const char* kSetupDeleted = "the setup was deleted during its calibration";

// What the save after one display found in the configuration as it is now.
enum class SaveOutcome { Saved, DisplayGone, SetupGone, SourceChanged };

}  // namespace

// What one calibration holds open while it runs, closed in order by finish().
struct CalibrationRun {
  // calibrateDisplay writes the new state of each display here first, and saveDisplay carries it
  // into the configuration.
  config::CameraSetup setup;  // the run's private copy
  std::string folder;         // the setup's mask folder
  std::unique_ptr<obsclient::Client> client;
  // Empty until prepare has switched the filters off; finish restores only what is there.
  std::optional<obsclient::Suspension> suspension;
  std::unique_ptr<ScreenPainter> painter;
  // The displays that failed, each with its reason: the run's last line is the one the user is
  // left with, so it says why as well as which.
  std::vector<std::string> failed;
};

core::Status CameraWorker::run(const core::Context& parent, const std::string& id) {
  auto setups = c_.configCopy().CameraSetups.value_or(std::vector<config::CameraSetup>{});
  auto [ctx, cancel] = parent.withCancel();
  {
    // Checks and claim share one lock, so two calls cannot both find the worker idle. The early
    // returns must not go through finish, which would clear the claim of the run in progress.
    std::lock_guard lk(mu_);
    if (stopped_) return core::fail("the companion is shutting down");
    if (!calibrating_.empty()) return core::fail("a calibration is already running");
    if (findSetup(setups, id) < 0) return core::fail("unknown setup");
    // From here on each path has to reach finish, or stop would wait forever for calibrating_ to
    // become empty.
    calibrating_ = id;
    cancelRun_ = cancel;
  }
  CalibrationRun run{.setup = setups[static_cast<size_t>(findSetup(setups, id))]};

  core::Status st = prepare(ctx, run);
  // Stops at the first error. A display the detection could not find returns success and is noted
  // in run.failed, so the next one still gets its turn.
  for (size_t i = 0; st && i < run.setup.Screens.size(); ++i) st = calibrateDisplay(ctx, run, i);
  // Noted failures turn the result into an error only when nothing else did: two of them read "not
  // calibrated: Left (reason), Right (reason)".
  if (st && !run.failed.empty()) st = core::failf("not calibrated: {}", joinNames(run.failed));
  // Also after a failed prepare, which may have left OBS open or the filters switched off.
  finish(run);
  return st;
}

core::Status CameraWorker::prepare(const core::Context& ctx, CalibrationRun& run) {
  const config::CameraSetup& setup = run.setup;
  auto opened = obsConnect();
  if (!opened) return core::fail(opened.error());
  // Moved into the run at once, so finish closes it whichever check below fails.
  run.client = std::move(*opened);

  auto info = run.client->Check();
  if (!info) return core::fail(info.error());
  if (!info->BlurPlugin) return core::fail("the Composite Blur plugin is not installed in OBS");

  auto active = run.client->Active(setup.Source);
  if (!active)
    return core::fail(core::wrapf(active.error(), "camera source {}", core::quote(setup.Source)));
  // Checked before the filters or the displays are touched, so this refusal changes nothing the
  // user can see.
  if (!active->showing) {
    return core::failf(
        "camera source {} is not shown anywhere in OBS — put it in the current scene or open a "
        "projector for it",
        core::quote(setup.Source));
  }

  auto masks = masksDir();
  if (!masks) return core::fail(masks.error());
  // Must come before the id is joined to the path, as run.folder is later created and may be
  // deleted recursively.
  if (!plainName(setup.ID))
    return core::failf("setup id {} cannot name a folder", core::quote(setup.ID));
  run.folder = (fs::path(*masks) / setup.ID).string();
  if (auto s = core::makeDirs(run.folder, 0700); !s) return s;

  // Filters the source already has are off for the captures; the suspension knows which to switch
  // on again.
  auto suspended = run.client->SuspendFilters(setup.Source);
  if (!suspended) return core::fail(suspended.error());
  run.suspension.emplace(std::move(*suspended));

  progress(setup.ID, "", "covering displays");
  App* app = c_.app();
  if (app == nullptr) return core::fail("no shell to cover the displays with");
  auto painter = app->openPainter();
  if (!painter) return core::fail(painter.error());
  run.painter = std::move(*painter);

  // A false result means the context was cancelled during the wait, and ctx.err() holds the
  // reason.
  if (!ctx.sleep(kCoverWait)) return core::fail(*ctx.err());
  return {};
}

bool CameraWorker::setupDeleted(const CalibrationRun& run) {
  auto now = c_.configCopy().CameraSetups.value_or(std::vector<config::CameraSetup>{});
  // Returning true has a side effect: whatever this run wrote after the deletion is removed with
  // the folder.
  if (findSetup(now, run.setup.ID) >= 0) return false;
  // A setup deleted meanwhile has lost its folder: nothing of it is written again.
  std::error_code ec;
  fs::remove_all(run.folder, ec);
  return true;
}

core::Status CameraWorker::calibrateDisplay(const core::Context& ctx, CalibrationRun& run,
                                            size_t i) {
  const config::CameraSetup& setup = run.setup;
  config::CameraScreen& sc = run.setup.Screens[i];
  progress(setup.ID, sc.ScreenID, "finding " + sc.Name);
  auto det = calibration::Calibrate(ctx, *run.client, *run.painter, setup.Source, sc.ScreenID);
  if (!det) {
    // Cancellation ends the whole run; other detection errors concern this display alone.
    if (ctx.done()) return core::fail(det.error());
    // The display keeps its previous calibration; the others go on.
    log::warn("camera: calibrate",
              {{"setup", setup.Name}, {"screen", sc.Name}, {"err", det.error()}});
    progress(setup.ID, sc.ScreenID, sc.Name + ": " + det.error().text());
    run.failed.push_back(fmt::format("{} ({})", sc.Name, det.error().text()));
    return {};
  }
  // The detection has just finished: that is the calibration time.
  const auto now = std::chrono::system_clock::now();
  const int64_t unix =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Display 0 calibrated at second 1700000000 gets 0-1700000000.png and 0.frame.png. The time
  // gives the mask a new path, so the previous mask is not overwritten while it is in use; the
  // frame file is simply replaced.
  const std::string maskPath = (fs::path(run.folder) / fmt::format("{}-{}.png", i, unix)).string();
  const std::string framePath = (fs::path(run.folder) / fmt::format("{}.frame.png", i)).string();
  if (setupDeleted(run)) return core::fail(kSetupDeleted);
  // The frame is encoded while the mask is written and the filter pointed at it: a full-size
  // frame takes about as long as those together.
  auto frameWritten =
      std::async(std::launch::async, [&] { return writePNG(framePath, det->Frame); });
  if (core::Status written = writePNG(maskPath, det->Mask); !written) {
    // The writer uses det and framePath by reference and may still create its file, so it has to
    // end before the folder is cleaned up.
    frameWritten.wait();
    removeQuietly(maskPath);
    // A write can fail just because the folder went with its setup; the deletion is then the
    // reason to report.
    if (setupDeleted(run)) return core::fail(kSetupDeleted);
    return written;
  }

  // Named once and then kept, so calibrating again points the same filter at the new mask, even
  // after the setup or display was renamed.
  if (sc.Filter.empty()) sc.Filter = fmt::format("qorv blur · {} · {}", setup.Name, sc.Name);
  progress(setup.ID, sc.ScreenID, "pointing " + sc.Filter + " at the mask");
  auto created = run.client->EnsureBlurFilter(setup.Source, sc.Filter, maskPath);
  if (!created) {
    frameWritten.wait();
    return core::fail(created.error());
  }
  // True only for a filter made by this call; one that was there before is already part of the
  // suspension.
  if (*created) {
    // Off while the other displays are captured; on when the suspension is restored.
    if (auto s = run.suspension->Suspend(sc.Filter); !s) {
      frameWritten.wait();
      return s;
    }
  }
  // The frame has to be on disk before the configuration names it.
  if (core::Status written = frameWritten.get(); !written) {
    if (setupDeleted(run)) return core::fail(kSetupDeleted);
    return written;
  }

  // Remembered before being overwritten, because the old files may go only after the save.
  const std::string oldMask = sc.MaskFile;
  const std::string oldFrame = sc.FrameFile;
  sc.MaskFile = maskPath;
  sc.FrameFile = framePath;
  sc.CalibratedAt = now;
  sc.Coverage = det->Stats.coverage;
  // Coverage is a fraction: 0.256 is shown as 26%.
  progress(setup.ID, sc.ScreenID,
           fmt::format("{}: {:.0f}% of the frame", sc.Name, sc.Coverage * 100));
  if (auto s = saveDisplay(run, i); !s) return s;
  // Only now, with the new files saved: a failed save leaves the old ones in use. A display that
  // left the setup meanwhile has no files of this run any more.
  if (sc.MaskFile.empty()) return {};
  // Two calibrations within one second share a mask path, and deleting the old one would then
  // delete the new.
  if (oldMask != maskPath) removeQuietly(oldMask);
  // A display that moved in the list gets a frame file of another number.
  if (oldFrame != framePath) removeQuietly(oldFrame);
  return {};
}

core::Status CameraWorker::saveDisplay(CalibrationRun& run, size_t i) {
  const config::CameraSetup& setup = run.setup;
  config::CameraScreen& sc = run.setup.Screens[i];
  // The setup may have been edited or deleted while this run went on: the display's new state
  // goes into the setup as it is now, found by its id, and nothing else of it changes.
  SaveOutcome outcome = SaveOutcome::Saved;
  auto saved = c_.updateConfig([&](config::Config& cfg) -> core::Status {
    // Set again on entry, so the outcome describes the latest pass through this function.
    outcome = SaveOutcome::Saved;
    auto& list =
        cfg.CameraSetups.emplace(cfg.CameraSetups.value_or(std::vector<config::CameraSetup>{}));
    int at = findSetup(list, setup.ID);
    if (at < 0) {
      outcome = SaveOutcome::SetupGone;
      return core::fail(kSetupDeleted);
    }
    config::CameraSetup& now = list[static_cast<size_t>(at)];
    // The filter and the mask were made for the source the run started with and do not fit another
    // one.
    if (now.Source != setup.Source) {
      outcome = SaveOutcome::SourceChanged;
      return core::failf(
          "the setup's camera source changed to {} during its calibration — calibrate it again",
          core::quote(now.Source));
    }
    auto it = std::find_if(now.Screens.begin(), now.Screens.end(),
                           [&](const auto& s) { return s.ScreenID == sc.ScreenID; });
    if (it == now.Screens.end()) {
      outcome = SaveOutcome::DisplayGone;
      return core::fail("display left the setup");
    }
    // Copies the calibration state only, so a display renamed during the run keeps its new name.
    takeState(*it, sc);
    return {};
  });
  if (saved) return {};
  // None of the refusals above was the cause, so the update itself failed; the new filter and
  // files are left in place.
  if (outcome == SaveOutcome::Saved) return core::fail(saved.error());
  // What this display's calibration made belongs to nothing any more.
  if (auto s = run.client->RemoveFilter(setup.Source, sc.Filter); !s) {
    log::warn("camera: remove filter", {{"filter", sc.Filter}, {"err", s.error()}});
  }
  removeQuietly(sc.MaskFile);
  removeQuietly(sc.FrameFile);
  // An empty mask name tells calibrateDisplay that this display was not kept, so it leaves the old
  // files alone.
  sc.MaskFile.clear();
  sc.FrameFile.clear();
  // The folder may have been filled again after the deletion, so it is removed once more.
  if (outcome == SaveOutcome::SetupGone) {
    std::error_code ec;
    fs::remove_all(run.folder, ec);
    return core::fail(saved.error());
  }
  if (outcome == SaveOutcome::SourceChanged) return core::fail(saved.error());
  // Success on purpose: a display taken out of the setup must not stop the calibration of the
  // others.
  progress(setup.ID, sc.ScreenID, sc.Name + ": no longer part of the setup; not kept");
  return {};
}

void CameraWorker::finish(CalibrationRun& run) {
  // In order: uncover the displays, switch the filters on again, close OBS.
  if (run.painter) run.painter->Close();
  // Each part is optional, as prepare may have stopped before opening it.
  if (run.suspension) run.suspension->Restore();
  if (run.client) (void)run.client->Close();
  {
    // Released only after the clean-up, because stop returns as soon as calibrating_ is empty.
    std::lock_guard lk(mu_);
    calibrating_.clear();
    cancelRun_ = nullptr;
  }
  idle_.notify_all();
}

}  // namespace companion
