// Captures a pair of calibration frames the way a calibration takes them — the second monitor
// painted green, then magenta, by the shell's paint windows — but through an OBS scene in which
// the screen capture is scaled down, tilted and set on a textured background, so that the
// display fills only part of the picture as it does in a real camera's. The benchmark's real
// pair was made with it:
//
//   camera_capture_pair OUTDIR   → OUTDIR/calibration-green.png, OUTDIR/calibration-magenta.png
#include <gtk/gtk.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "calibration/calibrate.h"
#include "companion/camera_png.h"
#include "companion/camera_worker.h"
#include "obs/instance.h"
#include "obsclient/obs.h"
#include "platform/gtk/painter.h"
#include "support/tempdir.h"
#include "xorg.h"

// GTK keeps allocations for the life of the process.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0";
}

namespace {

namespace fs = std::filesystem;

int fail(const std::string& what) {
  std::fprintf(stderr, "camera_capture_pair: %s\n", what.c_str());
  return 1;
}

// A desk-like background: a soft gradient with a dark keyboard and a lamp-lit patch, all of it
// the same in both frames.
calibration::Image background(int w, int h) {
  calibration::Image img{.Width = w, .Height = h, .Format = screenmask::PixelFormat::Rgb8};
  img.Pixels.resize(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.Pixels.data() + (static_cast<size_t>(y) * w + x) * 3;
      int base = 60 + 80 * x / w + 40 * y / h;
      if (y > h * 4 / 5 && x > w / 5 && x < w * 3 / 4) base = 25;  // keyboard
      if ((x - w / 8) * (x - w / 8) + (y - h / 5) * (y - h / 5) < h * h / 36) base = 175;  // lamp
      p[0] = static_cast<uint8_t>(std::clamp(base + 30, 0, 255));
      p[1] = static_cast<uint8_t>(std::clamp(base, 0, 255));
      p[2] = static_cast<uint8_t>(std::clamp(base - 20, 0, 255));
    }
  }
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: camera_capture_pair OUTDIR");
  const fs::path out = fs::absolute(argv[1]);
  fs::create_directories(out);
  testsupport::TempDir folder("qorv-capture");
  if (folder.path().empty()) return fail("no temporary folder");
  const std::string& work = folder.path();

  auto x = testsupport::XorgDummy::start(work + "/x");
  if (!x) return fail(x.error().text());
  setenv("DISPLAY", (*x)->display().c_str(), 1);
  setenv("GDK_BACKEND", "x11", 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + work + "/no-bus").c_str(), 1);

  testsupport::ObsOptions opts;
  opts.display = (*x)->display();
  opts.width = 640;
  opts.height = 360;
  auto obs = testsupport::ObsInstance::start(opts);
  if (!obs) return fail(obs.error().text());
  auto c = obsclient::Connect((*obs)->connectOptions());
  if (!c) return fail(c.error().text());
  obsclient::Client& client = **c;

  const std::string bg = work + "/background.png";
  if (auto s = companion::writePNG(bg, background(640, 360)); !s) return fail(s.error().text());
  auto made = client.Request("CreateInput", {{"sceneName", "Scene"},
                                             {"inputName", "Desk"},
                                             {"inputKind", "image_source"},
                                             {"inputSettings", {{"file", bg}}},
                                             {"sceneItemEnabled", true}});
  if (!made) return fail(made.error().text());
  made = client.Request("CreateInput", {{"sceneName", "Scene"},
                                        {"inputName", "Screen"},
                                        {"inputKind", "xshm_input"},
                                        {"inputSettings", {{"screen", 1}, {"show_cursor", false}}},
                                        {"sceneItemEnabled", true}});
  if (!made) return fail(made.error().text());
  // The display as a camera sees it from the side: a quarter of the picture, tilted.
  auto moved = client.Request("SetSceneItemTransform", {{"sceneName", "Scene"},
                                                        {"sceneItemId", (*made)["sceneItemId"]},
                                                        {"sceneItemTransform",
                                                         {{"positionX", 190.0},
                                                          {"positionY", 70.0},
                                                          {"scaleX", 0.16},
                                                          {"scaleY", 0.17},
                                                          {"rotation", 6.0}}}});
  if (!moved) return fail(moved.error().text());

  auto painter = platform::gtk::openPainterOnGtkThread();
  if (!painter) return fail(painter.error().text());
  // Waits until the centre of the displayed screen shows the colour, then takes the picture.
  auto shoot = [&](calibration::Colour colour) -> core::Result<calibration::Image> {
    if (auto s = (*painter)->Paint("DUMMY1", colour); !s) return core::fail(s.error());
    for (int i = 0; i < 200; ++i) {
      auto png = client.Screenshot("Scene");
      if (!png) return core::fail(png.error());
      auto shot = calibration::fromPng(std::move(*png));
      auto px = shot.frame().at(shot.Width / 2 - 40, shot.Height / 2 - 30);
      if (std::abs(px.r - colour.R) < 8 && std::abs(px.g - colour.G) < 8 &&
          std::abs(px.b - colour.B) < 8) {
        // One more frame after the first that shows it, so nothing is half drawn.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto last = client.Screenshot("Scene");
        if (!last) return core::fail(last.error());
        return calibration::fromPng(std::move(*last));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return core::fail("the colour never reached the picture");
  };
  auto green = shoot(calibration::Green);
  if (!green) return fail(green.error().text());
  auto magenta = shoot(calibration::Magenta);
  if (!magenta) return fail(magenta.error().text());
  (*painter)->Close();
  if (auto s = companion::writePNG((out / "calibration-green.png").string(), *green); !s)
    return fail(s.error().text());
  if (auto s = companion::writePNG((out / "calibration-magenta.png").string(), *magenta); !s)
    return fail(s.error().text());
  std::printf("%s %dx%d\n", out.c_str(), green->Width, green->Height);
  (void)client.Close();
  obs->reset();
  // GTK's connection goes before its server does.
  platform::gtk::GtkThread::get()->run([] { gdk_display_close(gdk_display_get_default()); });
  x->reset();
  return 0;
}
