// The wall time a calibration spends per display beyond its fixed waits (0.7 s once, 2 × 1.2 s
// per display): the two screenshots through OBS, the detection, the PNG files, the filter and
// the configuration save. Real OBS with the blur plug-in on the two-monitor X server, a screen
// capture of the second monitor as the camera (640 × 360 and full 1920 × 1080), the shell's
// paint windows. The time reported per iteration is that overhead alone.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <filesystem>

#include "companion/camera_worker.h"
#include "companion/companion.h"
#include "config/config.h"
#include "obs/instance.h"
#include "painting_app.h"
#include "platform/gtk/painter.h"
#include "support/tempdir.h"
#include "xorg.h"

// GTK keeps allocations for the life of the process.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0";
}

namespace {

namespace fs = std::filesystem;

using testsupport::PaintingApp;

struct Rig {
  testsupport::TempDir folder{"qorv-bench-calibration"};
  std::string dir;
  std::unique_ptr<testsupport::XorgDummy> x;
  std::unique_ptr<testsupport::ObsInstance> obs;
  std::unique_ptr<obsclient::Client> admin;
  PaintingApp app;
  std::unique_ptr<companion::Companion> comp;
  std::string error;
};

Rig& rig() {
  static Rig* r = [] {
    auto* r = new Rig();
    r->dir = r->folder.path();
    if (r->dir.empty()) return r->error = "no temporary folder", r;
    auto x = testsupport::XorgDummy::start(r->dir + "/x");
    if (!x) return r->error = x.error().text(), r;
    r->x = std::move(*x);
    setenv("DISPLAY", r->x->display().c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + r->dir + "/no-bus").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (r->dir + "/config").c_str(), 1);
    testsupport::ObsOptions opts;
    opts.blurPlugin = true;
    opts.display = r->x->display();
    auto obs = testsupport::ObsInstance::start(opts);
    if (!obs) return r->error = obs.error().text(), r;
    r->obs = std::move(*obs);
    auto admin = obsclient::Connect(r->obs->connectOptions());
    if (!admin) return r->error = admin.error().text(), r;
    r->admin = std::move(*admin);
    config::Config cfg;
    cfg.OBSHost = "127.0.0.1";
    cfg.OBSPort = r->obs->port();
    cfg.OBSPassword = r->obs->password();
    r->comp = std::make_unique<companion::Companion>(cfg);
    r->comp->setApp(&r->app);
    return r;
  }();
  return *r;
}

void BM_CalibrationBeyondWaits(benchmark::State& state) {
  Rig& r = rig();
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  const int width = static_cast<int>(state.range(0));
  const std::string source = "Cam " + std::to_string(width);
  core::Json settings = {{"screen", 1}, {"show_cursor", false}};
  if (width < 1920) {
    settings["cut_right"] = 1920 - width;
    settings["cut_bot"] = 1080 - width * 9 / 16;
  }
  auto made = r.admin->Request("CreateInput", {{"sceneName", "Scene"},
                                               {"inputName", source},
                                               {"inputKind", "xshm_input"},
                                               {"inputSettings", settings},
                                               {"sceneItemEnabled", true}});
  if (!made) {
    state.SkipWithError(made.error().text().c_str());
    return;
  }
  auto saved = r.comp->camera().saveSetup(
      {.Name = source, .Source = source, .Screens = {{.ScreenID = "DUMMY1", .Name = "DUMMY1"}}});
  if (!saved) {
    state.SkipWithError(saved.error().text().c_str());
    return;
  }
  const auto fixed = companion::kCoverWait + 2 * calibration::kSettle;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto st = r.comp->camera().calibrate(saved->ID);
    auto took = std::chrono::steady_clock::now() - start;
    if (!st) {
      state.SkipWithError(st.error().text().c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(took - fixed).count());
    // The blur is expensive under software rendering; off between runs (it stays off after the
    // next calibration, as the user left it).
    (void)r.comp->camera().setEnabled(saved->ID, "", false);
  }
  (void)r.admin->Request("SetSceneItemEnabled", {{"sceneName", "Scene"},
                                                 {"sceneItemId", (*made)["sceneItemId"]},
                                                 {"sceneItemEnabled", false}});
}
BENCHMARK(BM_CalibrationBeyondWaits)
    ->Arg(640)
    ->Arg(1920)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Rig& r = rig();
  r.comp.reset();
  r.admin.reset();
  r.obs.reset();
  if (r.x) {
    // GTK's connection goes before its server does.
    if (auto* t = platform::gtk::GtkThread::get())
      t->run([] {
        if (GdkDisplay* d = gdk_display_get_default()) gdk_display_close(d);
      });
    r.x.reset();
  }
  if (!r.dir.empty()) fs::remove_all(r.dir);
  return 0;
}
