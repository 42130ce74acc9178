/*
 * Turns the plain outcome code of computeMask into error values: both frames are checked first so
 * that an unreadable one gets a message with its numbers, then each outcome maps to a detection, a
 * formatted message or one of two shared errors.
 */
#include "screenmask/detect.h"

#include <cstdlib>

namespace screenmask {

const core::Error& ErrNothingFlipped() {
  // Built on the first call, which the language makes thread-safe, and shared by every later one.
  static const core::Error e =
      core::sentinel("no screen visible: nothing changed between the two frames");
  return e;
}

const core::Error& ErrOverexposed() {
  static const core::Error e = core::sentinel(
      "overexposed: the camera clips the painted screen to white in both frames \u2014 set the "
      "camera to manual exposure and lower the ISO/gain");
  return e;
}

namespace {

core::Status checkFrame(const Frame& f) {
  // A 7x0 frame with null data passes here and ends as ErrNothingFlipped.
  if (f.readable()) return {};
  if (f.width < 0 || f.height < 0)
    return core::failf("invalid frame: size {}x{}", f.width, f.height);
  if (f.data == nullptr)
    return core::failf("invalid frame: {}x{} without pixel data", f.width, f.height);
  // Widened before multiplying, since a large width times 4 bytes can exceed int.
  return core::failf("invalid frame: stride {} shorter than a row of {} bytes", f.stride,
                     int64_t{f.width} * bytesPerPixel(f.format));
}

}  // namespace

core::Result<Detection> detect(const Frame& a, const Frame& b, const Options& options) {
  if (auto s = checkFrame(a); !s) return core::fail(s.error());
  if (auto s = checkFrame(b); !s) return core::fail(s.error());
  Detection d;
  switch (computeMask(a, b, options, d)) {
    case Outcome::Ok:
      return d;
    case Outcome::SizeMismatch:
      return core::failf("frames differ in size: {}x{} vs {}x{}", a.width, a.height, b.width,
                         b.height);
    case Outcome::TooLarge:
      return core::failf("frames too large: {}x{}", a.width, a.height);
    case Outcome::Overexposed:
      return core::fail(ErrOverexposed());
    case Outcome::NothingFlipped:
      return core::fail(ErrNothingFlipped());
    // Both frames passed the same readable() test above, so this is only a fallback.
    case Outcome::UnreadableFrame:
      break;
  }
  return core::fail("invalid frame");
}

}  // namespace screenmask
