#include "scribe/resampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

namespace scribe {
namespace {

// Zero crossings of the sinc on either side of the centre: the filter's sharpness.
constexpr double kZeroCrossings = 24;
// The pass band's share of the lower Nyquist frequency; the rest is the transition band.
constexpr double kPassShare = 0.9;

double blackman(double x) {  // x in [-1, 1]
  const double a = std::numbers::pi * (x + 1);
  return 0.42 - 0.5 * std::cos(a) + 0.08 * std::cos(2 * a);
}

}  // namespace

core::Result<Resampler> Resampler::create(int inRate, int outRate) {
  if (inRate < 1000 || inRate > 768000 || outRate < 1000 || outRate > 768000)
    return core::failf("resample {} Hz to {} Hz: rate out of range", inRate, outRate);
  const int64_t g = std::gcd(inRate, outRate);
  Resampler r;
  r.up_ = outRate / g;
  r.down_ = inRate / g;
  if (r.up_ > kMaxPhases)
    return core::failf("resample {} Hz to {} Hz: the ratio {}/{} is not supported", inRate, outRate,
                       r.up_, r.down_);
  if (r.up_ == r.down_) {
    // The same rate: one tap of 1 passes every sample on, one sample late.
    r.half_ = 1;
    r.coeffs_ = {1.0f, 0.0f};
    return r;
  }
  // Cut-off in cycles per input sample.
  const double cutoff =
      0.5 * kPassShare * std::min(1.0, static_cast<double>(r.up_) / static_cast<double>(r.down_));
  r.half_ = static_cast<int>(std::ceil(kZeroCrossings / (2 * cutoff)));
  const int taps = 2 * r.half_;
  r.coeffs_.resize(static_cast<size_t>(r.up_ * taps));
  for (int64_t p = 0; p < r.up_; ++p) {
    // Tap k of phase p weighs input i - half + 1 + k for an output at i + p/up.
    float* row = &r.coeffs_[static_cast<size_t>(p * taps)];
    double sum = 0;
    for (int k = 0; k < taps; ++k) {
      const double t = static_cast<double>(p) / static_cast<double>(r.up_) + r.half_ - 1 - k;
      const double x = 2 * cutoff * t;
      const double sinc = x == 0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
      const double w = std::abs(t) >= r.half_ ? 0.0 : blackman(t / r.half_);
      row[k] = static_cast<float>(sinc * w);
      sum += sinc * w;
    }
    // Unit gain at DC for every phase, so that a constant stays constant.
    for (int k = 0; k < taps; ++k) row[k] = static_cast<float>(row[k] / sum);
  }
  // Output 0 is centred on input 0: the taps before it see silence.
  r.history_.assign(static_cast<size_t>(r.half_ - 1), 0.0f);
  return r;
}

void Resampler::process(std::span<const float> in, std::vector<float>& out) {
  history_.insert(history_.end(), in.begin(), in.end());
  const size_t taps = static_cast<size_t>(2 * half_);
  while (start_ + taps <= history_.size()) {
    const float* x = &history_[start_];
    const float* h = &coeffs_[static_cast<size_t>(phase_) * taps];
    double acc = 0;
    for (size_t k = 0; k < taps; ++k) acc += static_cast<double>(x[k]) * h[k];
    out.push_back(static_cast<float>(acc));
    phase_ += down_;
    start_ += static_cast<size_t>(phase_ / up_);
    phase_ %= up_;
  }
  const size_t used = std::min(start_, history_.size());
  history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(used));
  start_ -= used;
}

}  // namespace scribe
