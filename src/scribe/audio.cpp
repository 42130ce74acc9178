#include "scribe/audio.h"

namespace scribe {

core::Json Device::toJson() const {
  return core::Json{{"id", ID}, {"name", Name}, {"default", Default}};
}

namespace {

std::chrono::nanoseconds audioTime(int64_t bytes) {
  return std::chrono::nanoseconds(bytes * 1'000'000'000 / kSttBytesPerSecond);
}

}  // namespace

void CaptureClock::observe(int64_t position, core::TimePoint when) {
  auto origin = when - std::chrono::duration_cast<core::TimePoint::duration>(audioTime(position));
  if (!started_ || origin - origin_ > kCaptureDriftMax || origin_ - origin > kCaptureDriftMax)
    origin_ = origin;
  started_ = true;
}

core::TimePoint CaptureClock::at(int64_t position) const {
  return origin_ + std::chrono::duration_cast<core::TimePoint::duration>(audioTime(position));
}

}  // namespace scribe
