// Calibration end to end: an X server with two monitors, real OBS on it with a screen capture of
// the second monitor standing in for the camera (it sees exactly what the paint windows show),
// the Composite Blur plug-in, the shell's paint windows, and CameraWorker driving it all as
// CameraService does.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "companion/camera_png.h"
#include "companion/camera_worker.h"
#include "companion/companion.h"
#include "config/config.h"
#include "core/crypto.h"
#include "core/files.h"
#include "obs/instance.h"
#include "painting_app.h"
#include "platform/gtk/painter.h"
#include "support/child.h"
#include "support/logcapture.h"
#include "xorg.h"

// GTK keeps allocations for the life of the process; they are not this test's leaks.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0";
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kCamera = "Desk cam";

using testsupport::waitUntil;

// The painting shell, with the calibration's progress texts.
class PaintingApp : public testsupport::PaintingApp {
 public:
  std::vector<core::Json> progress() {
    std::vector<core::Json> out;
    for (const auto& e : events())
      if (e.name == "camera:progress") out.push_back(e.payload);
    return out;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& p : progress()) out.push_back(p["text"].get<std::string>());
    return out;
  }
  bool saw(const std::string& text) {
    auto t = texts();
    return std::find(t.begin(), t.end(), text) != t.end();
  }
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

class Calibration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base_ = (fs::path(QORV_BINARY_DIR) / "tests/camera/work").string();
    fs::create_directories(base_);
    auto x = testsupport::XorgDummy::start(base_ + "/x-" + std::to_string(getpid()));
    if (!x) {
      startError_ = x.error().text();
      return;
    }
    x_ = std::move(*x);
    setenv("DISPLAY", x_->display().c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    // No session bus of the machine, and none started behind the test's back.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + base_ + "/no-bus").c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
  }

  static void TearDownTestSuite() {
    // GTK's connection goes before its server does, so that the loop thread sees no lost
    // connection.
    if (auto* t = platform::gtk::GtkThread::get(); t != nullptr && x_) {
      t->run([] {
        if (GdkDisplay* d = gdk_display_get_default()) gdk_display_close(d);
      });
    }
    x_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(x_) << startError_;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = base_ + "/" + info->name() + "-" + std::to_string(getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);

    testsupport::ObsOptions opts;
    opts.blurPlugin = true;
    opts.display = x_->display();
    auto obs = testsupport::ObsInstance::start(opts);
    ASSERT_TRUE(obs) << obs.error().text();
    obs_ = std::move(*obs);
    auto admin = obsclient::Connect(obs_->connectOptions());
    ASSERT_TRUE(admin) << admin.error().text();
    admin_ = std::move(*admin);
    // The "camera": the top-left 640 × 360 of the second monitor, in the current scene.
    auto made = admin_->Request(
        "CreateInput",
        {{"sceneName", "Scene"},
         {"inputName", kCamera},
         {"inputKind", "xshm_input"},
         {"inputSettings",
          {{"screen", 1}, {"show_cursor", false}, {"cut_right", 1280}, {"cut_bot", 720}}},
         {"sceneItemEnabled", true}});
    ASSERT_TRUE(made) << made.error().text();
    ASSERT_TRUE(waitUntil([&] {
      auto shot = admin_->Screenshot(kCamera);
      return shot && shot->Width == 640 && shot->Height == 360;
    })) << "the screen capture never delivered a 640 × 360 picture";

    config::Config cfg;
    cfg.OBSHost = "127.0.0.1";
    cfg.OBSPort = obs_->port();
    cfg.OBSPassword = obs_->password();
    ASSERT_TRUE(config::saveConfig(cfg));
    comp_ = std::make_unique<companion::Companion>(cfg);
    comp_->setApp(&app_);
    ASSERT_TRUE(waitUntil([&] { return app_.displays().size() == 2; }))
        << "GDK does not list both monitors";
    for (const auto& d : app_.displays()) screens_.push_back({.ScreenID = d.id, .Name = d.name});
  }

  void TearDown() override {
    comp_.reset();
    admin_.reset();
    obs_.reset();
    EXPECT_EQ(x_->viewableWindowsTitled(platform::gtk::kPaintTitle), 0)
        << "paint windows left open";
  }

  companion::CameraWorker& camera() { return comp_->camera(); }

  std::vector<config::CameraSetup> setups() {
    return comp_->configCopy().CameraSetups.value_or(std::vector<config::CameraSetup>{});
  }

  // A filter of the user's own on the camera source, on or off.
  void userFilter(const std::string& name, const std::string& kind, bool on,
                  const std::string& source = kCamera) {
    auto r = admin_->Request("CreateSourceFilter", {{"sourceName", source},
                                                    {"filterName", name},
                                                    {"filterKind", kind},
                                                    {"filterSettings", core::Json::object()}});
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(admin_->SetFilterEnabled(source, name, on));
  }

  std::map<std::string, obsclient::FilterState> filters(const std::vector<std::string>& names,
                                                        const std::string& source = kCamera) {
    auto st = admin_->FilterStates(source, names);
    EXPECT_TRUE(st) << st.error().text();
    return st ? *st : std::map<std::string, obsclient::FilterState>{};
  }

  core::Json filterSettings(const std::string& name) {
    auto r = admin_->Request("GetSourceFilter", {{"sourceName", kCamera}, {"filterName", name}});
    EXPECT_TRUE(r) << r.error().text();
    return r ? (*r)["filterSettings"] : core::Json::object();
  }

  // The configuration file as another reader sees it.
  config::Config onDisk() {
    auto path = config::configPath();
    auto bytes = core::readFile(*path);
    EXPECT_TRUE(bytes) << bytes.error().text();
    auto cfg = config::unmarshalConfig(bytes ? *bytes : "");
    EXPECT_TRUE(cfg) << cfg.error().text();
    return cfg ? *cfg : config::Config{};
  }

  std::string masks() { return *companion::masksDir(); }

  static inline std::string base_;
  static inline std::string startError_;
  static inline std::unique_ptr<testsupport::XorgDummy> x_;

  std::string dir_;
  std::unique_ptr<testsupport::ObsInstance> obs_;
  std::unique_ptr<obsclient::Client> admin_;
  PaintingApp app_;
  std::unique_ptr<companion::Companion> comp_;
  std::vector<config::CameraScreen> screens_;  // DUMMY0, DUMMY1 as the shell lists them
};

TEST_F(Calibration, TheSeenDisplayIsMaskedTheOtherReported) {
  ASSERT_EQ(screens_[0].ScreenID, "DUMMY0");
  ASSERT_EQ(screens_[1].ScreenID, "DUMMY1");
  const std::string name0 = screens_[0].Name, name1 = screens_[1].Name;
  userFilter("user grade", "color_filter_v2", true);
  userFilter("user sharpen", "sharpness_filter_v2", false);
  auto saved = camera().saveSetup({.Name = " ", .Source = kCamera, .Screens = screens_});
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->Name, kCamera) << "a blank name becomes the source's";
  const std::string id = saved->ID;
  testsupport::LogCapture logs;

  auto st = camera().calibrate(id);
  ASSERT_FALSE(st);
  // The run's last line names the display and says why it failed.
  const std::string unseen =
      "not calibrated: " + name0 + " (no screen visible: nothing changed between the two frames)";
  EXPECT_EQ(st.error().text(), unseen);
  EXPECT_EQ(camera().calibrating(), "");

  const std::string filter = "qorv blur · Desk cam · " + name1;
  std::vector<std::pair<std::string, std::string>> lines;  // screen, text
  for (const auto& p : app_.progress()) {
    lines.emplace_back(p["screen"].get<std::string>(), p["text"].get<std::string>());
    EXPECT_EQ(p["setup"], id);
  }
  std::vector<std::pair<std::string, std::string>> want = {
      {"", "covering displays"},
      {"DUMMY0", "finding " + name0},
      {"DUMMY0", name0 + ": no screen visible: nothing changed between the two frames"},
      {"DUMMY1", "finding " + name1},
      {"DUMMY1", "pointing " + filter + " at the mask"},
      {"DUMMY1", name1 + ": 100% of the frame"},
      {"", unseen},
  };
  EXPECT_EQ(lines, want);
  core::Json last = app_.progress().back();
  EXPECT_EQ(last["done"], true);
  EXPECT_EQ(last["error"], unseen);
  EXPECT_TRUE(logs.contains("camera: calibrate")) << "the failed display is logged";

  // The configuration, in memory and on disk: the seen display calibrated, the other as it was.
  auto list = setups();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(onDisk().CameraSetups, comp_->configCopy().CameraSetups);
  const auto& s0 = list[0].Screens[0];
  const auto& s1 = list[0].Screens[1];
  EXPECT_EQ(s0, screens_[0]);
  EXPECT_EQ(s1.Filter, filter);
  const std::string folder = masks() + "/" + id;
  EXPECT_EQ(fs::path(s1.MaskFile).parent_path(), folder);
  EXPECT_TRUE(fs::path(s1.MaskFile).filename().string().starts_with("1-"));
  EXPECT_EQ(s1.FrameFile, folder + "/1.frame.png");
  EXPECT_FALSE(core::isZero(s1.CalibratedAt));
  EXPECT_GT(s1.Coverage, 0.99);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(s1.MaskFile), 0600u);
  EXPECT_EQ(modeOf(s1.FrameFile), 0600u);

  // The mask covers the picture of the display; the frame is the display painted green.
  auto mask = companion::readPNG(s1.MaskFile);
  ASSERT_TRUE(mask) << mask.error().text();
  ASSERT_EQ(mask->Width, 640);
  ASSERT_EQ(mask->Height, 360);
  size_t white = 0;
  for (size_t i = 0; i < mask->Pixels.size(); i += 4) white += mask->Pixels[i] == 255;
  EXPECT_EQ(white, 640u * 360u);
  auto frame = companion::readPNG(s1.FrameFile);
  ASSERT_TRUE(frame) << frame.error().text();
  const uint8_t* mid = frame->Pixels.data() + (180 * 640 + 320) * 4;
  EXPECT_EQ(mid[0], 0);
  EXPECT_EQ(mid[1], 255);
  EXPECT_EQ(mid[2], 0);

  // OBS: the new filter points at the mask and is on; the user's filters are as they were.
  auto states = filters({filter, "user grade", "user sharpen"});
  EXPECT_EQ(states[filter], (obsclient::FilterState{true, true}));
  EXPECT_EQ(states["user grade"], (obsclient::FilterState{true, true}));
  EXPECT_EQ(states["user sharpen"], (obsclient::FilterState{true, false}));
  core::Json settings = filterSettings(filter);
  EXPECT_EQ(settings["effect_mask_source_file"], s1.MaskFile);
  EXPECT_EQ(settings["effect_mask"], 5);
  EXPECT_EQ(settings["radius"], 40.0);

  // Status and preview see the same.
  auto status = camera().status();
  EXPECT_EQ(status.OBS, "connected");
  EXPECT_TRUE(status.Info.BlurPlugin);
  ASSERT_EQ(status.Setups.size(), 1u);
  EXPECT_EQ(status.Setups[0].Filters["DUMMY1"], (obsclient::FilterState{true, true}));
  EXPECT_EQ(status.Setups[0].Filters["DUMMY0"], (obsclient::FilterState{}));
  auto url = camera().preview(id, "DUMMY1");
  ASSERT_TRUE(url) << url.error().text();
  ASSERT_TRUE(url->starts_with("data:image/png;base64,"));
  EXPECT_EQ(camera().preview(id, "DUMMY0").error().text(), "not calibrated");

  // The blur is expensive under software rendering: off while it is not looked at.
  ASSERT_TRUE(camera().setEnabled(id, "", false));
  EXPECT_EQ(filters({filter})[filter], (obsclient::FilterState{true, false}));

  // Recalibrating the seen display alone (the other unticked): a new mask file, the old one
  // gone, the same filter with only its mask replaced, and off again as the user left it.
  auto edited = camera().saveSetup(
      {.ID = id, .Name = "Desk cam", .Source = kCamera, .Screens = {screens_[1]}});
  ASSERT_TRUE(edited) << edited.error().text();
  ASSERT_TRUE(admin_->Request("SetSourceFilterSettings", {{"sourceName", kCamera},
                                                          {"filterName", filter},
                                                          {"filterSettings", {{"radius", 12.0}}},
                                                          {"overlay", true}}));
  app_.clear();
  ASSERT_TRUE(camera().calibrate(id));
  EXPECT_EQ(app_.texts().back(), "calibration done");
  auto again = setups()[0].Screens;
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].Filter, filter);
  EXPECT_NE(again[0].MaskFile, s1.MaskFile);
  EXPECT_FALSE(fs::exists(s1.MaskFile)) << "the old mask is deleted";
  EXPECT_FALSE(fs::exists(s1.FrameFile)) << "the old frame is deleted";
  EXPECT_TRUE(fs::exists(again[0].MaskFile));
  settings = filterSettings(filter);
  EXPECT_EQ(settings["effect_mask_source_file"], again[0].MaskFile);
  EXPECT_EQ(settings["radius"], 12.0) << "the user's blur settings stay";
  EXPECT_EQ(filters({filter})[filter], (obsclient::FilterState{true, false}));

  // A mask file deleted under the setup: the preview says so, the rest goes on.
  fs::remove(again[0].MaskFile);
  auto gone = camera().preview(id, "DUMMY1");
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().text().find("no such file or directory"), std::string::npos)
      << gone.error().text();
  EXPECT_EQ(camera().status().Setups[0].Filters["DUMMY1"], (obsclient::FilterState{true, false}));

  // The OBS password never shows in a log line, an event or an error.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(obs_->password()), std::string::npos);
  for (const auto& e : app_.events())
    EXPECT_EQ(core::marshalJson(e.payload).find(obs_->password()), std::string::npos);
}

TEST_F(Calibration, RefusedBeforeAnyDisplayIsCovered) {
  // A camera that is in no scene stays closed: its pictures would be blank.
  auto hidden = admin_->Request(
      "CreateInput", {{"sceneName", "Scene"},
                      {"inputName", "Hidden cam"},
                      {"inputKind", "xshm_input"},
                      {"inputSettings", {{"screen", 1}, {"cut_right", 1280}, {"cut_bot", 720}}},
                      {"sceneItemEnabled", false}});
  ASSERT_TRUE(hidden) << hidden.error().text();
  struct Case {
    std::string source;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"Hidden cam",
       "camera source \"Hidden cam\" is not shown anywhere in OBS — put it in the current scene "
       "or open a projector for it"},
      {"Gone cam", "camera source \"Gone cam\": request GetSourceActive: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto saved = camera().saveSetup({.Name = "Desk", .Source = c.source, .Screens = {screens_[1]}});
    ASSERT_TRUE(saved);
    app_.clear();
    auto st = camera().calibrate(saved->ID);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with(c.error)) << st.error().text();
    EXPECT_EQ(app_.texts(), std::vector<std::string>{st.error().text()}) << "nothing was covered";
    EXPECT_FALSE(fs::exists(masks() + "/" + saved->ID));
  }

  // An OBS without the blur plug-in is left as it is.
  auto bare = testsupport::ObsInstance::start({});
  ASSERT_TRUE(bare) << bare.error().text();
  auto status = camera().saveOBS("127.0.0.1", (*bare)->port(), (*bare)->password());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->OBS, "connected");
  EXPECT_FALSE(status->Info.BlurPlugin);
  auto saved = camera().saveSetup({.Name = "Red", .Source = "Red", .Screens = {screens_[1]}});
  ASSERT_TRUE(saved);
  app_.clear();
  auto st = camera().calibrate(saved->ID);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "the Composite Blur plugin is not installed in OBS");
  EXPECT_EQ(app_.texts(), std::vector<std::string>{st.error().text()});
  auto other = obsclient::Connect((*bare)->connectOptions());
  ASSERT_TRUE(other);
  auto list = (*other)->Request("GetSourceFilterList", {{"sourceName", "Red"}});
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_TRUE((*list)["filters"].empty());
}

TEST_F(Calibration, SetupChangedOrDeletedWhileItRuns) {
  userFilter("user grade", "color_filter_v2", true);
  auto other = camera().saveSetup({.Name = "Other", .Source = kCamera, .Screens = {screens_[0]}});
  auto mine = camera().saveSetup({.Name = "Mine", .Source = kCamera, .Screens = {screens_[1]}});
  ASSERT_TRUE(other && mine);
  const std::string id = mine->ID;

  // The setup before it goes and the setup itself is renamed while it runs: the result lands
  // in the renamed setup, now first in the list, and nothing else changes.
  core::Status result;
  std::thread run([&] { result = camera().calibrate(id); });
  ASSERT_TRUE(waitUntil([&] { return app_.saw("finding " + screens_[1].Name); }));
  EXPECT_EQ(camera().calibrate(other->ID).error().text(), "a calibration is already running");
  ASSERT_TRUE(camera().deleteSetup(other->ID));
  ASSERT_TRUE(camera().saveSetup(
      {.ID = id, .Name = "Mine renamed", .Source = kCamera, .Screens = {screens_[1]}}));
  run.join();
  ASSERT_TRUE(result) << result.error().text();
  auto list = setups();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, id);
  EXPECT_EQ(list[0].Name, "Mine renamed");
  ASSERT_EQ(list[0].Screens.size(), 1u);
  const std::string filter = "qorv blur · Mine · " + screens_[1].Name;
  EXPECT_EQ(list[0].Screens[0].Filter, filter);
  EXPECT_TRUE(fs::exists(list[0].Screens[0].MaskFile));
  EXPECT_EQ(onDisk().CameraSetups, comp_->configCopy().CameraSetups);
  ASSERT_TRUE(camera().setEnabled(id, "", false));

  // The setup is deleted while it runs: a clear error, and neither its files nor its filter
  // are left behind; the user's filter is on again.
  app_.clear();
  std::thread again([&] { result = camera().calibrate(id); });
  ASSERT_TRUE(waitUntil([&] { return app_.saw("finding " + screens_[1].Name); }));
  ASSERT_TRUE(camera().deleteSetup(id));
  again.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "the setup was deleted during its calibration");
  EXPECT_EQ(app_.progress().back()["error"], result.error().text());
  EXPECT_TRUE(setups().empty());
  EXPECT_FALSE(fs::exists(masks() + "/" + id));
  auto states = filters({filter, "user grade"});
  EXPECT_FALSE(states[filter].Exists);
  EXPECT_EQ(states["user grade"], (obsclient::FilterState{true, true}));
  EXPECT_EQ(camera().calibrating(), "");
}

TEST_F(Calibration, UnpluggedDisplayAndObsClosingMidRun) {
  // A camera that sees the first monitor, with both displays in its setup.
  constexpr const char* kSide = "Side cam";
  auto made = admin_->Request(
      "CreateInput",
      {{"sceneName", "Scene"},
       {"inputName", kSide},
       {"inputKind", "xshm_input"},
       {"inputSettings",
        {{"screen", 0}, {"show_cursor", false}, {"cut_right", 1280}, {"cut_bot", 720}}},
       {"sceneItemEnabled", true}});
  ASSERT_TRUE(made) << made.error().text();
  userFilter("user grade", "color_filter_v2", true, kSide);
  auto saved = camera().saveSetup({.Name = "Side", .Source = kSide, .Screens = screens_});
  ASSERT_TRUE(saved);
  const std::string id = saved->ID;
  const std::string name0 = screens_[0].Name, name1 = screens_[1].Name;

  // The second monitor unplugged: the first is calibrated and saved, the second gets its line.
  ASSERT_TRUE(x_->setSecondMonitor(false));
  ASSERT_TRUE(waitUntil([&] { return app_.displays().size() == 1; }));
  auto st = camera().calibrate(id);
  ASSERT_TRUE(x_->setSecondMonitor(true));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "not calibrated: " + name1 + " (display \"DUMMY1\" is not connected)");
  EXPECT_TRUE(app_.saw(name1 + ": display \"DUMMY1\" is not connected"));
  EXPECT_EQ(app_.progress().back()["done"], true);
  const config::Config after = comp_->configCopy();
  const auto& shown = after.CameraSetups->at(0).Screens;
  EXPECT_FALSE(shown[0].MaskFile.empty()) << "the first display is saved";
  EXPECT_EQ(shown[1], screens_[1]) << "the second display is as it was";
  EXPECT_EQ(onDisk(), after);
  auto states = filters({shown[0].Filter, "user grade"}, kSide);
  EXPECT_EQ(states[shown[0].Filter], (obsclient::FilterState{true, true}));
  EXPECT_EQ(states["user grade"], (obsclient::FilterState{true, true}));
  ASSERT_TRUE(camera().setEnabled(id, "", false));
  ASSERT_TRUE(waitUntil([&] { return app_.displays().size() == 2; }));

  // OBS closes while the first display is being found: both fail with a clear error, nothing
  // is saved, the displays are uncovered.
  app_.clear();
  testsupport::LogCapture logs;
  std::thread stopper([&] {
    if (waitUntil([&] { return app_.saw("finding " + name0); })) obs_->stop();
  });
  st = camera().calibrate(id);
  stopper.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("not calibrated: " + name0 + " ("))
      << st.error().text();
  EXPECT_NE(st.error().text().find("), " + name1 + " ("), std::string::npos) << st.error().text();
  const config::Config now = comp_->configCopy();
  EXPECT_EQ(now.CameraSetups, after.CameraSetups);
  EXPECT_EQ(onDisk(), now);
  for (const auto& text : app_.texts()) EXPECT_EQ(text.find(now.OBSPassword), std::string::npos);
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(now.OBSPassword), std::string::npos);
  EXPECT_EQ(camera().calibrating(), "");
  auto status = camera().status();
  EXPECT_EQ(status.OBS, "unreachable");
  EXPECT_TRUE(status.Problem.starts_with("obs at 127.0.0.1:")) << status.Problem;
  EXPECT_TRUE(status.Setups[0].Filters.empty());
}

}  // namespace
