// Calibrate against the obs-websocket stand-in: what happens before any screenshot is taken.
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/calibrate.h"
#include "obs/standin.h"

namespace calibration {
namespace {

using testsupport::ObsStandIn;

obsclient::ConnectOptions at(const ObsStandIn& s) {
  return obsclient::ConnectOptions{.Host = "127.0.0.1", .Port = s.port()};
}

// Records the colours it is asked to paint; can fail or cancel on a colour.
struct RecordingPainter : Painter {
  std::vector<std::pair<std::string, Colour>> painted;
  std::optional<Colour> failOn;
  core::CancelFunc cancelOn;
  core::Status Paint(const std::string& screenID, Colour colour) override {
    // Recorded before the failure check, so a colour that fails still counts in painted.
    painted.emplace_back(screenID, colour);
    if (failOn && *failOn == colour) return core::fail("paint: no such display");
    // Cancelling does not make Paint fail: Calibrate has to notice the cancelled context by
    // itself.
    if (cancelOn) cancelOn();
    return {};
  }
};

TEST(Calibrate, StopsAtPainterFailureOrCancellation) {
  auto s = ObsStandIn::start({}, [](const core::Json&) {
    return std::vector{testsupport::ObsStep::failure(204, "Your request type is not valid.")};
  });
  auto c = obsclient::Connect(at(*s));
  ASSERT_TRUE(c);

  // Green is the first colour asked for, so failing on it leaves exactly one recorded paint, and
  // the painter's own error text must come through unchanged.
  RecordingPainter failing;
  failing.failOn = Green;
  auto r = Calibrate(core::Context::background(), **c, failing, "Cam", "screen-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "paint: no such display");
  EXPECT_EQ(failing.painted.size(), 1u);

  auto [ctx, cancel] = core::Context::background().withCancel();
  RecordingPainter cancelling;
  cancelling.cancelOn = cancel;
  // The same client serves both runs, so the empty request list at the end speaks for the failed
  // run as well as the cancelled one.
  r = Calibrate(ctx, **c, cancelling, "Cam", "screen-1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::ErrCanceled()));
  ASSERT_EQ(cancelling.painted.size(), 1u);
  EXPECT_EQ(cancelling.painted[0], (std::pair<std::string, Colour>{"screen-1", Green}));
  EXPECT_TRUE(s->requests().empty());
}

}  // namespace
}  // namespace calibration
