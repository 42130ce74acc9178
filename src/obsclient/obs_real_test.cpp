// The client against real OBS Studio, headless: one OBS without plug-ins and one with the
// Composite Blur plug-in, each started once for the whole run and shared by the tests (every
// test works on sources of its own, in a scene that is not on air so that nothing is rendered
// except for screenshots).
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/context.h"
#include "core/png.h"
#include "obs/instance.h"
#include "obsclient/obs.h"

namespace obsclient {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The two instances, started on first use and stopped when the run ends; nullptr (and a
// failure) when one cannot start.
class Instances : public ::testing::Environment {
 public:
  static testsupport::ObsInstance* plain() { return get(false); }
  static testsupport::ObsInstance* withBlur() { return get(true); }
  void TearDown() override {
    for (auto& i : instances_) i.reset();
  }

 private:
  static testsupport::ObsInstance* get(bool blur) {
    const int k = blur ? 1 : 0;
    if (!instances_[k] && errors_[k].empty()) {
      auto started = testsupport::ObsInstance::start({.blurPlugin = blur});
      if (started)
        instances_[k] = std::move(*started);
      else
        errors_[k] = started.error().text();
    }
    if (!instances_[k]) ADD_FAILURE() << "OBS did not start: " << errors_[k];
    return instances_[k].get();
  }
  static inline std::unique_ptr<testsupport::ObsInstance> instances_[2];
  static inline std::string errors_[2];
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Instances);

std::unique_ptr<Client> connect(const testsupport::ObsInstance& obs) {
  auto c = Connect(obs.connectOptions());
  if (!c) {
    ADD_FAILURE() << c.error().text();
    return nullptr;
  }
  return std::move(*c);
}

// Raw set-up requests that the client itself has no operation for.
void must(Client& c, const std::string& type, const core::Json& data) {
  auto r = c.Request(type, data);
  ASSERT_TRUE(r) << type << ": " << r.error().text();
}

// A scene of the test's own that is not the program scene: its sources are rendered only when
// a screenshot asks for them.
void offAirScene(Client& c, const std::string& scene) {
  must(c, "CreateScene", {{"sceneName", scene}});
}

void addInput(Client& c, const std::string& scene, const std::string& name, const std::string& kind,
              const core::Json& settings = core::Json::object()) {
  must(c, "CreateInput",
       {{"sceneName", scene},
        {"inputName", name},
        {"inputKind", kind},
        {"inputSettings", settings}});
}

std::string writePng(const std::string& path, int w, int h,
                     const std::function<uint8_t(int x, int y)>& grey, int channels = 1) {
  std::vector<uint8_t> pix;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < channels; ++k) pix.push_back(k == 3 ? 255 : grey(x, y));
  auto png = core::encodePng(pix, w, h, static_cast<core::PngLayout>(channels));
  EXPECT_TRUE(png);
  std::ofstream(path, std::ios::binary) << png.value_or("");
  return path;
}

core::Json filterSettings(Client& c, const std::string& source, const std::string& filter) {
  auto r = c.Request("GetSourceFilter", {{"sourceName", source}, {"filterName", filter}});
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return r ? (*r)["filterSettings"] : core::Json();
}

TEST(RealObs, ConnectsWithThePasswordOnly) {
  auto* obs = Instances::plain();
  ASSERT_TRUE(obs);
  auto c = connect(*obs);
  ASSERT_TRUE(c);
  auto info = c->Check();
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_THAT(info->OBSVersion, StartsWith("29."));
  EXPECT_THAT(info->WebSocketVersion, StartsWith("5."));
  // obs-websocket 5.1 has no filter-kind list: the defaults of the kind decide, and without the
  // plug-in the kind is unknown.
  EXPECT_FALSE(info->BlurPlugin);
  EXPECT_TRUE(c->Close());
  auto after = c->Check();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "request GetVersion: client already disconnected");

  const std::string wrong = "not-" + obs->password();
  for (const std::string& password : {wrong, std::string()}) {
    auto o = obs->connectOptions();
    o.Password = password;
    auto refused = Connect(o);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().text(),
                StartsWith(fmt::format("obs at 127.0.0.1:{}: authentication failed (4009): ",
                                       obs->port())));
    EXPECT_THAT(refused.error().text(), Not(HasSubstr(obs->password())));
    if (!password.empty()) {
      EXPECT_THAT(refused.error().text(), Not(HasSubstr(password)));
    }
  }
}

TEST(RealObs, InputsOfRealKindsCamerasFirst) {
  auto* obs = Instances::plain();
  ASSERT_TRUE(obs);
  auto c = connect(*obs);
  ASSERT_TRUE(c);
  offAirScene(*c, "Inputs");
  addInput(*c, "Inputs", "b cam", "v4l2_input");
  addInput(*c, "Inputs", "A screen", "xshm_input");
  addInput(*c, "Inputs", "a cam", "v4l2_input");
  addInput(*c, "Inputs", "picture", "image_source");
  auto inputs = c->Inputs();
  ASSERT_TRUE(inputs) << inputs.error().text();
  // Other tests add inputs of their own to the same OBS: look at these and the scene's "Red".
  const std::set<std::string> names = {"a cam", "b cam", "A screen", "picture", "Red"};
  std::vector<Input> ours;
  for (const auto& i : *inputs)
    if (names.contains(i.Name)) ours.push_back(i);
  EXPECT_EQ(ours, (std::vector<Input>{{"a cam", "v4l2_input", true},
                                      {"b cam", "v4l2_input", true},
                                      {"A screen", "xshm_input", false},
                                      {"picture", "image_source", false},
                                      {"Red", "color_source", false}}));
  EXPECT_EQ((*inputs)[0].toJson(),
            core::Json({{"name", "a cam"}, {"kind", "v4l2_input"}, {"camera", true}}));
}

// One pixel of a decoded screenshot as RGBA, whatever its layout.
struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

Rgba pixelAt(const core::PngImage& img, int x, int y) {
  const int n = core::bytesPerPixel(img.Layout);
  const uint8_t* p = img.Pixels.data() + (static_cast<size_t>(y) * img.Width + x) * n;
  switch (img.Layout) {
    case core::PngLayout::Gray8:
      return {p[0], p[0], p[0], 255};
    case core::PngLayout::Rgb8:
      return {p[0], p[1], p[2], 255};
    case core::PngLayout::Rgba8:
      break;
  }
  return {p[0], p[1], p[2], p[3]};
}

TEST(RealObs, ActiveAndScreenshotOfASource) {
  auto* obs = Instances::plain();
  ASSERT_TRUE(obs);
  auto c = connect(*obs);
  ASSERT_TRUE(c);
  offAirScene(*c, "Shots");
  addInput(*c, "Shots", "Blue", "color_source_v3",
           {{"color", 0xFFFF0000u}, {"width", 48}, {"height", 24}});

  auto onAir = c->Active("Red");
  ASSERT_TRUE(onAir) << onAir.error().text();
  EXPECT_TRUE(onAir->active);
  EXPECT_TRUE(onAir->showing);
  auto offAir = c->Active("Blue");
  ASSERT_TRUE(offAir) << offAir.error().text();
  EXPECT_FALSE(offAir->active);
  EXPECT_FALSE(offAir->showing);

  struct Case {
    const char* source;
    int w, h;
    Rgba colour;
  };
  for (const auto& tc :
       {Case{"Red", 320, 180, {255, 0, 0, 255}}, Case{"Blue", 48, 24, {0, 0, 255, 255}}}) {
    SCOPED_TRACE(tc.source);
    auto img = c->Screenshot(tc.source);
    ASSERT_TRUE(img) << img.error().text();
    EXPECT_EQ(img->Width, tc.w);
    EXPECT_EQ(img->Height, tc.h);
    EXPECT_EQ(pixelAt(*img, tc.w / 2, tc.h / 2), tc.colour);
    EXPECT_EQ(pixelAt(*img, tc.w - 1, tc.h - 1), tc.colour);
  }

  auto missing = c->Active("nowhere");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(),
              StartsWith("request GetSourceActive: ResourceNotFound (600)"));
  auto shot = c->Screenshot("nowhere");
  ASSERT_FALSE(shot);
  EXPECT_THAT(
      shot.error().text(),
      StartsWith("screenshot of \"nowhere\": request GetSourceScreenshot: ResourceNotFound (600)"));
}

// Filter states, enabling, suspension and removal with OBS's own filter kinds.
TEST(RealObs, FiltersSuspendedRestoredAndRemoved) {
  auto* obs = Instances::plain();
  ASSERT_TRUE(obs);
  auto c = connect(*obs);
  ASSERT_TRUE(c);
  const std::string src = "Filtered";
  offAirScene(*c, "Filters");
  addInput(*c, "Filters", src, "color_source_v3", {{"width", 32}, {"height", 16}});
  for (const char* kind : {"color_filter_v2", "crop_filter", "sharpness_filter_v2"})
    must(*c, "CreateSourceFilter",
         {{"sourceName", src}, {"filterName", std::string("f-") + kind}, {"filterKind", kind}});
  ASSERT_TRUE(c->SetFilterEnabled(src, "f-crop_filter", false));

  auto states = [&] {
    auto s = c->FilterStates(
        src, {"f-color_filter_v2", "f-crop_filter", "f-sharpness_filter_v2", "absent"});
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    std::string out;
    for (const auto& [name, st] : s.value_or(std::map<std::string, FilterState>{}))
      out += fmt::format("{}:{}{} ", name, st.Exists ? "exists" : "-", st.Enabled ? "+on" : "");
    return out;
  };
  EXPECT_EQ(
      states(),
      "absent:- f-color_filter_v2:exists+on f-crop_filter:exists f-sharpness_filter_v2:exists+on ");

  auto sus = c->SuspendFilters(src);
  ASSERT_TRUE(sus) << sus.error().text();
  EXPECT_EQ(sus->names(), (std::vector<std::string>{"f-color_filter_v2", "f-sharpness_filter_v2"}));
  EXPECT_EQ(states(),
            "absent:- f-color_filter_v2:exists f-crop_filter:exists f-sharpness_filter_v2:exists ");
  // A further filter switched off through the suspension comes back on with the others.
  ASSERT_TRUE(c->SetFilterEnabled(src, "f-crop_filter", true));
  ASSERT_TRUE(sus->Suspend("f-crop_filter"));
  auto absent = sus->Suspend("absent");
  ASSERT_FALSE(absent);
  EXPECT_THAT(
      absent.error().text(),
      StartsWith("filter \"absent\": request SetSourceFilterEnabled: ResourceNotFound (600)"));
  EXPECT_EQ(sus->names().size(), 3u);
  sus->Restore();
  EXPECT_EQ(states(),
            "absent:- f-color_filter_v2:exists+on f-crop_filter:exists+on "
            "f-sharpness_filter_v2:exists+on ");

  ASSERT_TRUE(c->RemoveFilter(src, "f-crop_filter"));
  ASSERT_TRUE(c->RemoveFilter(src, "f-crop_filter"));  // already gone: no error
  EXPECT_EQ(
      states(),
      "absent:- f-color_filter_v2:exists+on f-crop_filter:- f-sharpness_filter_v2:exists+on ");

  auto noSource = c->SuspendFilters("nowhere");
  ASSERT_FALSE(noSource);
  EXPECT_THAT(
      noSource.error().text(),
      StartsWith("filters of \"nowhere\": request GetSourceFilterList: ResourceNotFound (600)"));
  auto noFilter = c->SetFilterEnabled(src, "absent", true);
  ASSERT_FALSE(noFilter);
  EXPECT_THAT(noFilter.error().text(),
              StartsWith("filter \"absent\": request SetSourceFilterEnabled: "));

  // Without the plug-in the blur filter cannot be made, and nothing is left behind.
  auto blur = c->EnsureBlurFilter(src, "qorv blur · cam · screen", "/tmp/none.png");
  ASSERT_FALSE(blur);
  EXPECT_THAT(blur.error().text(),
              StartsWith("create filter \"qorv blur · cam · screen\": request CreateSourceFilter: "
                         "InvalidFilterKind (607)"));
  auto left = c->FilterStates(src, {"qorv blur · cam · screen"});
  ASSERT_TRUE(left);
  EXPECT_FALSE((*left)["qorv blur · cam · screen"].Exists);
}

// Mean variance of grey in the 8x8 tiles that lie wholly inside columns [x0, x1), placed across
// the checkerboard's square edges (16256 for sharp black and white squares, 0 for a flat grey).
double tileVariance(const core::PngImage& img, int x0, int x1) {
  double sum = 0;
  int tiles = 0;
  for (int ty = 4; ty + 8 <= img.Height; ty += 8) {
    for (int tx = x0 - x0 % 8 + 4; tx + 8 <= x1; tx += 8) {
      double s = 0, s2 = 0;
      for (int y = ty; y < ty + 8; ++y)
        for (int x = tx; x < tx + 8; ++x) {
          auto p = pixelAt(img, x, y);
          double g = (p.r + p.g + p.b) / 3.0;
          s += g;
          s2 += g * g;
        }
      sum += s2 / 64 - (s / 64) * (s / 64);
      ++tiles;
    }
  }
  return tiles ? sum / tiles : 0;
}

struct Sharpness {
  double left = 0, right = 0;
};

// Screenshots until the picture meets the expectation: settings reach the renderer on the next
// video tick, so the first screenshot after a change may still show the old state.
Sharpness waitForSharpness(Client& c, const std::string& src,
                           const std::function<bool(Sharpness)>& ok) {
  Sharpness s;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto img = c.Screenshot(src);
    EXPECT_TRUE(img) << (img ? "" : img.error().text());
    if (!img) return s;
    // The centre band is left out: the mask's edge is stretched over it.
    s = {tileVariance(*img, 0, img->Width / 2 - 32),
         tileVariance(*img, img->Width / 2 + 32, img->Width)};
    if (ok(s)) return s;
    core::Context::background().sleep(std::chrono::milliseconds(50));
  }
  return s;
}

TEST(RealBlur, FilterCreatedUpdatedAndBlurringOnlyTheMask) {
  auto* obs = Instances::withBlur();
  ASSERT_TRUE(obs);
  auto c = connect(*obs);
  ASSERT_TRUE(c);
  auto info = c->Check();
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_TRUE(info->BlurPlugin);

  const std::string src = "Checker", filter = "qorv blur · Checker · left";
  const std::string checker = writePng(obs->dir() + "/checker.png", 320, 180, [](int x, int y) {
    return ((x / 8 + y / 8) % 2) ? 255 : 0;
  });
  const std::string leftMask =
      writePng(obs->dir() + "/left.png", 64, 36, [](int x, int) { return x < 32 ? 255 : 0; });
  const std::string rightMask =
      writePng(obs->dir() + "/right.png", 64, 36, [](int x, int) { return x >= 32 ? 255 : 0; });
  offAirScene(*c, "Blur");
  addInput(*c, "Blur", src, "image_source", {{"file", checker}});

  auto created = c->EnsureBlurFilter(src, filter, leftMask);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_TRUE(*created);
  // Off except while a screenshot needs it: the blur is expensive in software.
  ASSERT_TRUE(c->SetFilterEnabled(src, filter, false));
  core::Json settings = filterSettings(*c, src, filter);
  // The plug-in records the source's centre (and, once it has drawn a frame, the pixelation
  // origin) by itself; everything else is what the client set.
  for (const char* own : {"center_x", "center_y", "pixelate_origin_x", "pixelate_origin_y"})
    settings.erase(own);
  EXPECT_EQ(
      settings,
      core::Json::parse(fmt::format(
          R"({{"blur_algorithm":1,"blur_type":1,"effect_mask":5,"effect_mask_source_file":{},)"
          R"("effect_mask_source_filter_list":2,"effect_mask_source_filter_multiplier":1.0,)"
          R"("effect_mask_source_invert":false,"radius":40.0}})",
          core::Json(leftMask).dump())))
      << settings.dump();

  const double sharp = 16256 * 0.9, blurred = 16256 * 0.05;
  auto seen =
      waitForSharpness(*c, src, [&](Sharpness s) { return s.left > sharp && s.right > sharp; });
  EXPECT_GT(seen.left, sharp) << "disabled filter: left half";
  EXPECT_GT(seen.right, sharp) << "disabled filter: right half";

  ASSERT_TRUE(c->SetFilterEnabled(src, filter, true));
  seen =
      waitForSharpness(*c, src, [&](Sharpness s) { return s.left < blurred && s.right > sharp; });
  EXPECT_LT(seen.left, blurred) << "white half of the mask";
  EXPECT_GT(seen.right, sharp) << "black half of the mask";

  // A recalibration replaces only the mask: the blur the user tuned in OBS stays.
  must(*c, "SetSourceFilterSettings",
       {{"sourceName", src},
        {"filterName", filter},
        {"filterSettings", {{"radius", 24.0}}},
        {"overlay", true}});
  auto updated = c->EnsureBlurFilter(src, filter, rightMask);
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_FALSE(*updated);
  settings = filterSettings(*c, src, filter);
  EXPECT_EQ(settings["radius"], 24.0);
  EXPECT_EQ(settings["effect_mask_source_file"], rightMask);
  EXPECT_EQ(settings["blur_algorithm"], 1);
  seen =
      waitForSharpness(*c, src, [&](Sharpness s) { return s.left > sharp && s.right < blurred; });
  EXPECT_GT(seen.left, sharp);
  EXPECT_LT(seen.right, blurred);
  auto states = c->FilterStates(src, {filter});
  ASSERT_TRUE(states);
  EXPECT_EQ((*states)[filter], (FilterState{true, true}));

  ASSERT_TRUE(c->SetFilterEnabled(src, filter, false));
  seen = waitForSharpness(*c, src, [&](Sharpness s) { return s.left > sharp && s.right > sharp; });
  EXPECT_GT(seen.right, sharp) << "disabled again";

  ASSERT_TRUE(c->RemoveFilter(src, filter));
  states = c->FilterStates(src, {filter});
  ASSERT_TRUE(states);
  EXPECT_FALSE((*states)[filter].Exists);
}

}  // namespace
}  // namespace obsclient
