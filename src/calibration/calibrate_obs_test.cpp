// Calibrate against real headless OBS: a display painted inside a camera's view is found.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "calibration/calibrate.h"
#include "core/context.h"
#include "obs/instance.h"

namespace calibration {
namespace {

using ::testing::StartsWith;

std::unique_ptr<obsclient::Client> connect(const testsupport::ObsInstance& obs) {
  auto c = obsclient::Connect(obs.connectOptions());
  if (!c) {
    ADD_FAILURE() << c.error().text();
    return nullptr;
  }
  return std::move(*c);
}

// Raw set-up requests that the client itself has no operation for.
void must(obsclient::Client& c, const std::string& type, const core::Json& data) {
  auto r = c.Request(type, data);
  ASSERT_TRUE(r) << type << ": " << r.error().text();
}

// A scene of the test's own that is not the program scene: its sources are rendered only when
// a screenshot asks for them.
void offAirScene(obsclient::Client& c, const std::string& scene) {
  must(c, "CreateScene", {{"sceneName", scene}});
}

void addInput(obsclient::Client& c, const std::string& scene, const std::string& name,
              const std::string& kind, const core::Json& settings = core::Json::object()) {
  must(c, "CreateInput",
       {{"sceneName", scene},
        {"inputName", name},
        {"inputKind", kind},
        {"inputSettings", settings}});
}

// Paints a colour source that sits inside a larger scene, as a display sits in a camera's view;
// it works through a connection of its own, like the calibration's painter beside the client.
struct SourcePainter : Painter {
  obsclient::Client& c;
  std::string source;
  std::vector<Colour> painted;
  SourcePainter(obsclient::Client& client, std::string s) : c(client), source(std::move(s)) {}
  core::Status Paint(const std::string&, Colour colour) override {
    painted.push_back(colour);
    uint32_t abgr =
        uint32_t{colour.A} << 24 | uint32_t{colour.B} << 16 | uint32_t{colour.G} << 8 | colour.R;
    auto r =
        c.Request("SetInputSettings",
                  {{"inputName", source}, {"inputSettings", {{"color", abgr}}}, {"overlay", true}});
    if (!r) return core::fail(r.error());
    return {};
  }
};

TEST(RealObs, CalibrateFindsThePaintedRegion) {
  auto obs = testsupport::ObsInstance::start({});
  ASSERT_TRUE(obs) << obs.error().text();
  auto c = connect(**obs);
  auto painterClient = connect(**obs);
  ASSERT_TRUE(c && painterClient);
  offAirScene(*c, "View");
  addInput(*c, "View", "Room", "color_source_v3",
           {{"color", 0xFF303030u}, {"width", 320}, {"height", 180}});
  addInput(*c, "View", "Display", "color_source_v3",
           {{"color", 0xFF000000u}, {"width", 120}, {"height", 80}});
  auto item = c->Request("GetSceneItemId", {{"sceneName", "View"}, {"sourceName", "Display"}});
  ASSERT_TRUE(item) << item.error().text();
  must(*c, "SetSceneItemTransform",
       {{"sceneName", "View"},
        {"sceneItemId", (*item)["sceneItemId"]},
        {"sceneItemTransform", {{"positionX", 150}, {"positionY", 50}}}});

  SourcePainter painter(*painterClient, "Display");
  auto d = Calibrate(core::Context::background(), *c, painter, "View", "screen-1");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(painter.painted, (std::vector<Colour>{Green, Magenta, Black}));
  EXPECT_EQ(d->Frame.Width, 320);
  EXPECT_EQ(d->Frame.Height, 180);
  EXPECT_EQ(d->Frame.frame().at(200, 90), (screenmask::Rgba{0, 255, 0, 255}));
  ASSERT_EQ(d->Mask.width, 320);
  EXPECT_EQ(d->Mask.at(200, 90), 255);
  EXPECT_EQ(d->Mask.at(20, 20), 0);
  // The painted rectangle, widened by the detection's margin at most.
  const auto& b = d->Stats.bounds;
  EXPECT_LE(b.minX, 150);
  EXPECT_GE(b.minX, 140);
  EXPECT_LE(b.minY, 50);
  EXPECT_GE(b.minY, 40);
  EXPECT_GE(b.maxX, 270);
  EXPECT_LE(b.maxX, 280);
  EXPECT_GE(b.maxY, 130);
  EXPECT_LE(b.maxY, 140);
  EXPECT_NEAR(d->Stats.coverage, 120.0 * 80 / (320 * 180), 0.06);

  // A region that never changes colour is no display.
  offAirScene(*c, "Elsewhere");
  addInput(*c, "Elsewhere", "Other display", "color_source_v3", {{"width", 32}, {"height", 32}});
  SourcePainter elsewhere(*painterClient, "Other display");
  auto none = Calibrate(core::Context::background(), *c, elsewhere, "View", "screen-2");
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().text(), StartsWith("no screen visible"));
}

}  // namespace
}  // namespace calibration
