// The camera worker without OBS: setups saved, edited and deleted with their files, the rules of
// SetEnabled, the status while OBS is closed, and the mask preview. (With real OBS and paint
// windows: tests/camera.)
#include "companion/camera_worker.h"
#include "companion/camera_png.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "companion/companion.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/logbuffer.h"
#include "support/companion/recording_app.h"
#include "support/devserver.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using config::CameraScreen;
using config::CameraSetup;
using testsupport::TempHome;

// Nothing listens on port 1 of the loopback: OBS is closed.
constexpr int64_t kClosedPort = 1;

// Each test works on a real Companion built over a temporary home, with log lines and app events
// captured for checking. calibrated() needs only masks_, so it may run before make(); camera() and
// setups() dereference comp_, so make() has to come first.
class CameraWorkerTest : public ::testing::Test {
 protected:
  // The default logger is shared by the whole process, so the current one is kept here and put
  // back in TearDown; otherwise later tests would go on logging into this test's buffer.
  void SetUp() override {
    previous_ = core::log::defaultLogger();
    core::log::setDefault(core::log::Logger(logs_));
    // Fixture members are constructed before SetUp runs, so home_ is already in place when this
    // path is resolved.
    masks_ = *companion::masksDir();
  }
  void TearDown() override { core::log::setDefault(previous_); }

  // Writes the configuration to disk and hands the same one to a new Companion, so file and memory
  // agree at the start. May be called again within a test: the new Companion then replaces the old
  // one. Returns void because ASSERT_TRUE needs that.
  void make(std::vector<CameraSetup> setups) {
    config::Config cfg;
    cfg.OBSHost = "127.0.0.1";
    cfg.OBSPort = kClosedPort;
    // A marker that tests search for in log lines and in the status JSON; changing it means
    // changing those searches too, or they would pass without checking anything.
    cfg.OBSPassword = "hunter2-secret";
    cfg.CameraSetups = std::move(setups);
    ASSERT_TRUE(config::saveConfig(cfg));
    comp_ = std::make_unique<companion::Companion>(cfg);
    comp_->setApp(&app_);
  }
  companion::CameraWorker& camera() { return comp_->camera(); }
  // Returned by value, so a list held by a test does not change with later saves.
  std::vector<CameraSetup> setups() { return comp_->configCopy().CameraSetups.value(); }

  // A calibrated display whose mask and frame files exist.
  CameraScreen calibrated(const std::string& setup, int i, const std::string& id) {
    // Files lie in one folder per setup and carry the display's index: setup 0a1b2c3d with i = 1
    // gives 0a1b2c3d/1-100.png and 0a1b2c3d/1.frame.png.
    std::string dir = masks_ + "/" + setup;
    EXPECT_TRUE(core::makeDirs(dir, 0700));
    CameraScreen sc{.ScreenID = id,
                    .Name = "Screen " + id,
                    .Filter = "qorv blur · Desk · Screen " + id,
                    .MaskFile = dir + "/" + std::to_string(i) + "-100.png",
                    .FrameFile = dir + "/" + std::to_string(i) + ".frame.png",
                    .CalibratedAt = std::chrono::system_clock::now(),
                    .Coverage = 0.25};
    // The content is plain text, not a picture, which is enough for tests that only check whether
    // the files exist. EXPECT is used because ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(core::writeFileAtomic(sc.MaskFile, "mask", 0600));
    EXPECT_TRUE(core::writeFileAtomic(sc.FrameFile, "frame", 0600));
    return sc;
  }

  // Counts lines, not occurrences: each comparison adds 0 or 1, so a line holding the text twice
  // counts once.
  size_t logged(const std::string& text) {
    size_t n = 0;
    for (const auto& line : logs_->tail()) n += line.find(text) != std::string::npos;
    return n;
  }

  TempHome home_;
  std::shared_ptr<core::log::LogBuffer> logs_ = std::make_shared<core::log::LogBuffer>();
  core::log::Logger previous_ = core::log::defaultLogger();
  std::string masks_;
  testsupport::RecordingApp app_;
  // Declared last and therefore destroyed first, while app_, whose address it was given, and the
  // temporary home still exist.
  std::unique_ptr<companion::Companion> comp_;
};

TEST_F(CameraWorkerTest, SavingValidatesAndNamesNewSetups) {
  make({});
  struct Case {
    CameraSetup input;
    std::string error;  // empty: saved
    std::string name;
  };
  // Both refusals come first. A blank or all-space name falls back to the source's name, and a
  // given name is trimmed.
  const std::vector<Case> cases = {
      {{.Name = "Desk", .Screens = {{.ScreenID = "A"}}}, "pick the camera source", ""},
      {{.Name = "Desk", .Source = "Cam"}, "tick at least one display", ""},
      {{.Name = "", .Source = "Cam", .Screens = {{.ScreenID = "A"}}}, "", "Cam"},
      {{.Name = "   ", .Source = "Cam", .Screens = {{.ScreenID = "A"}}}, "", "Cam"},
      {{.Name = "  Desk ", .Source = "Cam", .Screens = {{.ScreenID = "A"}}}, "", "Desk"},
      // An id that matches no setup makes a new one with an id of its own.
      {{.ID = "nosuchid", .Name = "Side", .Source = "Cam", .Screens = {{.ScreenID = "A"}}},
       "",
       "Side"},
  };
  // All cases share one worker, so the list grows. The first accepted case expects exactly one
  // setup, which also proves that the two refused ones before it stored nothing.
  size_t count = 0;
  for (const auto& c : cases) {
    auto saved = camera().saveSetup(c.input);
    if (!c.error.empty()) {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(saved) << saved.error().text();
    ++count;
    EXPECT_EQ(saved->Name, c.name);
    EXPECT_EQ(saved->ID.size(), 8u);
    EXPECT_EQ(saved->ID.find_first_not_of("0123456789abcdef"), std::string::npos) << saved->ID;
    // "nosuchid" is itself 8 characters long, so the length check alone would not notice a
    // caller's id being taken over.
    EXPECT_NE(saved->ID, "nosuchid");
    ASSERT_EQ(setups().size(), count);
    // New setups go to the end of the list, and the caller gets back exactly what was stored.
    EXPECT_EQ(setups().back(), *saved);
  }
}

TEST_F(CameraWorkerTest, CallerCannotHandAFilterOrFilesToASetup) {
  make({});
  // Files named by the caller would be deleted with the setup, filters removed from OBS.
  fs::path victim = fs::path(home_.root()) / "precious.txt";
  ASSERT_TRUE(core::writeFileAtomic(victim.string(), "keep", 0600));
  auto saved = camera().saveSetup({.Name = "Desk",
                                   .Source = "Cam",
                                   .Screens = {{.ScreenID = "A",
                                                .Name = "Left",
                                                .Filter = "someone else's filter",
                                                .MaskFile = victim.string(),
                                                .FrameFile = victim.string(),
                                                .Coverage = 0.5}}});
  ASSERT_TRUE(saved);
  // Compares the whole struct: apart from the id and name, every field must be back at its
  // default, Coverage included.
  EXPECT_EQ(saved->Screens[0], (CameraScreen{.ScreenID = "A", .Name = "Left"}));
  // Deletion is the step that would remove the named file had its path been kept, so the file is
  // checked only afterwards.
  ASSERT_TRUE(camera().deleteSetup(saved->ID));
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_EQ(logged("camera: filters left in OBS"), 0u);
}

TEST_F(CameraWorkerTest, EditsKeepCalibrationsAndDropWhatGoes) {
  struct Case {
    std::string what;
    std::string source;                  // the edited setup's source
    std::vector<std::string> screens;    // the ticked displays, in order
    std::vector<std::string> keptState;  // displays that keep their calibration
    std::vector<std::string> dropped;    // displays whose files go
  };
  const std::vector<Case> cases = {
      {"untick B", "Cam", {"A"}, {"A"}, {"B"}},
      {"reorder, add C", "Cam", {"B", "C", "A"}, {"B", "A"}, {}},
      {"another source", "Other", {"A", "B"}, {}, {"A", "B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh buffer for each case, so the warning count below covers this case alone.
    logs_ = std::make_shared<core::log::LogBuffer>();
    core::log::setDefault(core::log::Logger(logs_));
    CameraSetup setup{.ID = "0a1b2c3d", .Name = "Desk", .Source = "Cam"};
    setup.Screens = {calibrated(setup.ID, 0, "A"), calibrated(setup.ID, 1, "B")};
    // Shares display id A with the edited setup, so an edit that matched by display id alone,
    // ignoring the setup, would show up here.
    const CameraSetup other{.ID = "99999999",
                            .Name = "Other",
                            .Source = "Cam2",
                            .Screens = {{.ScreenID = "A", .Name = "A"}}};
    make({setup, other});
    CameraSetup input{.ID = setup.ID, .Name = "Desk", .Source = c.source};
    // The new names show that a name comes from the input even where the calibration is kept.
    for (const auto& id : c.screens) input.Screens.push_back({.ScreenID = id, .Name = "new " + id});
    auto saved = camera().saveSetup(input);
    ASSERT_TRUE(saved) << saved.error().text();
    auto list = setups();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], *saved) << "edited in place";
    EXPECT_EQ(list[1], other);
    ASSERT_EQ(saved->Screens.size(), c.screens.size());
    for (size_t i = 0; i < c.screens.size(); ++i) {
      const auto& sc = saved->Screens[i];
      EXPECT_EQ(sc.ScreenID, c.screens[i]);
      EXPECT_EQ(sc.Name, "new " + c.screens[i]);
      bool kept = std::ranges::count(c.keptState, sc.ScreenID) > 0;
      // For C this picks B's entry, which does no harm: C is in no keptState list, so the value is
      // not used.
      const auto& was = setup.Screens[sc.ScreenID == "A" ? 0 : 1];
      if (kept) {
        EXPECT_EQ(sc.Filter, was.Filter);
        // Calibrations follow the display id, not the position: in the reorder case B moves from
        // index 1 to 0 but keeps its file 1-100.png.
        EXPECT_EQ(sc.MaskFile, was.MaskFile);
        EXPECT_TRUE(fs::exists(sc.MaskFile));
      } else {
        // Reached by a newly ticked display such as C, and by both displays when the source
        // changes, although they are still ticked.
        EXPECT_EQ(sc, (CameraScreen{.ScreenID = sc.ScreenID, .Name = sc.Name}));
      }
    }
    for (const auto& id : c.dropped) {
      const auto& was = setup.Screens[id == "A" ? 0 : 1];
      EXPECT_FALSE(fs::exists(was.MaskFile)) << id;
      EXPECT_FALSE(fs::exists(was.FrameFile)) << id;
    }
    // OBS is closed: one warning per display whose filter stays behind.
    EXPECT_EQ(logged("camera: filters left in OBS"), c.dropped.size());
    for (const auto& line : logs_->tail())
      EXPECT_EQ(line.find("hunter2-secret"), std::string::npos);
    // Clears files that survived this case, so the next one starts with only those that
    // calibrated() writes.
    fs::remove_all(masks_);
  }
}

TEST_F(CameraWorkerTest, DeletingWhileObsIsClosedRemovesTheSetupAndItsFolder) {
  CameraSetup setup{.ID = "0a1b2c3d", .Name = "Desk", .Source = "Cam"};
  // Only A and B have a filter recorded, so two warnings are expected below, not three.
  setup.Screens = {calibrated(setup.ID, 0, "A"),
                   calibrated(setup.ID, 1, "B"),
                   {.ScreenID = "C", .Name = "never calibrated"}};
  make({setup});
  EXPECT_EQ(camera().deleteSetup("nosuchid").error().text(), "unknown setup");
  // Succeeds although OBS cannot be reached: filters that cannot be removed cost a warning, not
  // the deletion.
  ASSERT_TRUE(camera().deleteSetup(setup.ID));
  EXPECT_TRUE(setups().empty());
  EXPECT_FALSE(fs::exists(masks_ + "/" + setup.ID));
  EXPECT_EQ(logged("camera: filters left in OBS"), 2u);
  // Reads the file back, because a removal made only in memory would bring the setup back at the
  // next start.
  auto onDisk = config::unmarshalConfig(*core::readFile(*config::configPath()));
  ASSERT_TRUE(onDisk);
  EXPECT_TRUE(onDisk->CameraSetups->empty());
}

TEST_F(CameraWorkerTest, WithObsClosed) {
  CameraSetup setup{.ID = "0a1b2c3d", .Name = "Desk", .Source = "Cam"};
  setup.Screens = {calibrated(setup.ID, 0, "A"), {.ScreenID = "B", .Name = "Right"}};
  make({setup});

  // A closed OBS is not an error of status() itself: the call still returns the setups and puts
  // the reason in Problem.
  auto st = camera().status();
  EXPECT_EQ(st.OBS, "unreachable");
  EXPECT_TRUE(st.Problem.starts_with("obs at 127.0.0.1:1: ")) << st.Problem;
  ASSERT_EQ(st.Setups.size(), 1u);
  EXPECT_TRUE(st.Setups[0].Filters.empty());
  // The connection failure is told once in Problem and not repeated for each setup.
  EXPECT_EQ(st.Setups[0].SourceProblem, "");
  core::Json j = st.toJson();
  // With no filters known the field must still be an empty object, not null.
  EXPECT_EQ(j["setups"][0]["filters"], core::Json::object());
  EXPECT_EQ(j["setups"][0]["id"], "0a1b2c3d");
  EXPECT_EQ(j["info"]["blur_plugin"], false);
  EXPECT_EQ(core::marshalJson(j).find("hunter2-secret"), std::string::npos);

  // An unknown setup fails before OBS is asked; the rest fail with OBS's connection error.
  EXPECT_EQ(camera().setEnabled("nosuchid", "", true).error().text(), "unknown setup");
  // B is not calibrated, yet the connection error is what comes back, so for a single display OBS
  // is tried before that is reported.
  EXPECT_TRUE(camera().setEnabled(setup.ID, "B", true).error().text().starts_with("obs at "));
  EXPECT_TRUE(camera().setEnabled(setup.ID, "", true).error().text().starts_with("obs at "));
  // "blur all" and "reveal all" with no display calibrated say so instead of switching nothing.
  ASSERT_TRUE(camera().saveSetup(
      {.ID = setup.ID, .Name = "Desk", .Source = "Cam", .Screens = {setup.Screens[1]}}));
  // Saving with only B ticked dropped A's calibration, so none is left. The error is not the
  // connection one, which shows that this check comes before OBS is contacted.
  for (bool on : {true, false})
    EXPECT_EQ(camera().setEnabled(setup.ID, "", on).error().text(),
              "no display of Desk is calibrated yet");
  EXPECT_EQ(camera().calibrate("nosuchid").error().text(), "unknown setup");
  // The closing event is emitted before calibrate() returns, even for an id that matches nothing,
  // so it can be read at once.
  auto last = app_.events().back();
  EXPECT_EQ(last.name, "camera:progress");
  EXPECT_EQ(last.payload, (core::Json{{"setup", "nosuchid"},
                                      {"screen", ""},
                                      {"text", "unknown setup"},
                                      {"done", true},
                                      {"error", "unknown setup"}}));
  auto run = camera().calibrate(setup.ID);
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().text().starts_with("obs at 127.0.0.1:1: ")) << run.error().text();
  // A failed run must clear the id too, or the setup would go on being shown as calibrating.
  EXPECT_EQ(camera().calibrating(), "");
  EXPECT_TRUE(camera().inputs().error().text().starts_with("obs at "));
  EXPECT_EQ(camera().preview(setup.ID, "B").error().text(), "not calibrated");
  EXPECT_EQ(camera().preview("nosuchid", "A").error().text(), "not calibrated");
}

TEST_F(CameraWorkerTest, ScreensAreTheShellsDisplays) {
  make({});
  EXPECT_TRUE(camera().screens().empty());
  // Set after the worker was built and after a first empty answer, so screens() has to ask the
  // shell on each call rather than keep a list.
  app_.displayList = {
      {.id = "HDMI-1",
       .name = "Dell",
       .x = 0,
       .y = 0,
       .width = 2560,
       .height = 1440,
       .primary = true},
      {.id = "DP-2", .name = "LG", .x = 2560, .y = 0, .width = 1920, .height = 1080}};
  auto list = camera().screens();
  ASSERT_EQ(list.size(), 2u);
  // The position is left out of the JSON; only id, name, size and the primary flag are passed on.
  EXPECT_EQ(list[0].toJson(), (core::Json{{"id", "HDMI-1"},
                                          {"name", "Dell"},
                                          {"width", 2560},
                                          {"height", 1440},
                                          {"primary", true}}));
  EXPECT_EQ(list[1].ID, "DP-2");
  EXPECT_FALSE(list[1].Primary);
}

TEST_F(CameraWorkerTest, PreviewScalesTheFrameAndDimsWhatTheMaskLeavesOut) {
  struct Case {
    int width, height, step;
  };
  // The step divides both sides: 1920x1080 gives 480x270 and 1000x10 gives 500x5. The flat third
  // frame has fewer rows than the second yet is scaled down, so the width matters on its own.
  for (const Case& c : {Case{1920, 1080, 4}, Case{640, 360, 1}, Case{1000, 10, 2}}) {
    SCOPED_TRACE(c.width);
    calibration::Image frame{
        .Width = c.width, .Height = c.height, .Format = screenmask::PixelFormat::Rgb8};
    // Three bytes per pixel; the cast makes the product size_t from the start.
    frame.Pixels.assign(static_cast<size_t>(c.width) * c.height * 3, 0);
    // One colour everywhere makes the expected result independent of which pixels the scaling
    // picks. The three channels differ, so a swapped order would show.
    for (size_t i = 0; i < frame.Pixels.size(); i += 3) {
      frame.Pixels[i] = 90;
      frame.Pixels[i + 1] = 200;
      frame.Pixels[i + 2] = 31;
    }
    // The mask covers the left half.
    screenmask::Mask mask(c.width, c.height);
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width / 2; ++x) mask.at(x, y) = 255;
    std::string framePath = home_.root() + "/f.png", maskPath = home_.root() + "/m.png";
    ASSERT_TRUE(companion::writePNG(framePath, frame));
    ASSERT_TRUE(companion::writePNG(maskPath, mask));
#ifndef _WIN32  // Unix file modes
    struct stat st {};
    ASSERT_EQ(stat(maskPath.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions: owner read and
    // write only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

    auto url = companion::preview(framePath, maskPath);
    ASSERT_TRUE(url) << url.error().text();
    const std::string prefix = "data:image/png;base64,";
    ASSERT_TRUE(url->starts_with(prefix));
    // The decoded bytes go through a file because readPNG takes a path.
    auto png = core::base64Decode(url->substr(prefix.size()));
    ASSERT_TRUE(png);
    std::string out = home_.root() + "/p.png";
    ASSERT_TRUE(core::writeFileAtomic(out, *png, 0600));
    auto img = companion::readPNG(out);
    ASSERT_TRUE(img) << img.error().text();
    EXPECT_EQ(img->Width, c.width / c.step);
    EXPECT_EQ(img->Height, c.height / c.step);
    const uint8_t* left = img->Pixels.data();
    // Last pixel of the first row, at four bytes per pixel: for a width of 480 the offset is 479 *
    // 4 = 1916. It lies outside the mask, and the first pixel lies inside.
    const uint8_t* right = img->Pixels.data() + (static_cast<size_t>(img->Width) - 1) * 4;
    EXPECT_EQ((std::vector<int>{left[0], left[1], left[2], left[3]}),
              (std::vector<int>{90, 200, 31, 255}));
    // Outside the mask each colour is a third, rounded down: 90 gives 30, 200 gives 66 and 31
    // gives 10. Alpha stays at 255.
    EXPECT_EQ((std::vector<int>{right[0], right[1], right[2], right[3]}),
              (std::vector<int>{30, 66, 10, 255}));
  }
  // A mask smaller than the frame counts as "not screen" outside itself; a missing file fails.
  calibration::Image frame{.Width = 8, .Height = 8, .Format = screenmask::PixelFormat::Gray8};
  // Gray8 has one byte per pixel, so 8 * 8 = 64 bytes.
  frame.Pixels.assign(64, 99);
  screenmask::Mask mask(4, 4);
  std::fill(mask.pix.begin(), mask.pix.end(), 255);
  ASSERT_TRUE(companion::writePNG(home_.root() + "/f.png", frame));
  ASSERT_TRUE(companion::writePNG(home_.root() + "/m.png", mask));
  auto url = companion::preview(home_.root() + "/f.png", home_.root() + "/m.png");
  ASSERT_TRUE(url);
  auto missing = companion::preview(home_.root() + "/f.png", home_.root() + "/gone.png");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("no such file or directory"), std::string::npos);
  ASSERT_TRUE(core::writeFileAtomic(home_.root() + "/not.png", "not a picture", 0600));
  auto notPng = companion::readPNG(home_.root() + "/not.png");
  ASSERT_FALSE(notPng);
  // The prefix tells a file that opened but could not be decoded from one that could not be
  // opened.
  EXPECT_NE(notPng.error().text().find("png:"), std::string::npos) << notPng.error().text();
}

}  // namespace
