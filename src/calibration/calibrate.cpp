/*
 * Takes two screenshots of a source under different display colours and turns their difference
 * into a mask. Each shot paints, waits and only then captures, and detection runs after both. The
 * first error ends the run and is returned to the caller.
 */
#include "calibration/calibrate.h"

#include "screenmask/detect.h"

namespace calibration {

core::Result<Detection> Calibrate(const core::Context& ctx, obsclient::Client& client,
                                  Painter& painter, const std::string& source,
                                  const std::string& screenID) {
  auto shoot = [&](Colour colour) -> core::Result<Image> {
    auto st = painter.Paint(screenID, colour);
    if (!st) return core::fail(st.error());
    // A wait cut short reports the context's own error, or ErrCanceled if it holds none.
    if (!ctx.sleep(kSettle)) return core::fail(ctx.err().value_or(core::ErrCanceled()));
    auto shot = client.Screenshot(source);
    if (!shot) return core::fail(shot.error());
    return fromPng(std::move(*shot));
  };
  auto green = shoot(Green);
  if (!green) return core::fail(green.error());
  auto magenta = shoot(Magenta);
  if (!magenta) return core::fail(magenta.error());
  auto st = painter.Paint(screenID, Black);
  if (!st) return core::fail(st.error());
  auto found = screenmask::detect(green->frame(), magenta->frame(), {});
  if (!found) return core::fail(found.error());
  return Detection{
      .Mask = std::move(found->mask), .Frame = std::move(*green), .Stats = found->stats};
}

}  // namespace calibration
