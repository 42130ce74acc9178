// A streaming sample-rate converter for mono audio: a windowed-sinc low-pass filter evaluated
// in polyphase form for the rational ratio of the two rates. The pass band ends at 90% of the
// lower rate's Nyquist frequency; what lies above the output's Nyquist frequency is removed
// before it could fold back (Blackman window, about 74 dB down). Equal rates pass every sample
// on unchanged.
//
// Output sample n is the input's value at time n * inRate / outRate (in input samples), so the
// output stays in step with the input however it is split into pieces: feeding the same
// samples in any pieces gives the same output. The output lags the input by the filter's half
// length (a few milliseconds); those samples come out with the following input.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"

namespace scribe {

class Resampler {
 public:
  // Rates in samples per second. Refused: a rate out of [1000, 768000], or a ratio whose
  // reduced output term exceeds kMaxPhases (the filter table would be too large).
  static core::Result<Resampler> create(int inRate, int outRate);

  static constexpr int64_t kMaxPhases = 2000;

  // Appends to `out` every output sample the input so far makes complete.
  void process(std::span<const float> in, std::vector<float>& out);

  // Half the filter's length, in input samples: how far the output lags behind.
  int halfLength() const { return half_; }

 private:
  Resampler() = default;
  int64_t up_ = 1;    // output rate ÷ gcd
  int64_t down_ = 1;  // input rate ÷ gcd
  int half_ = 0;
  std::vector<float> coeffs_;   // up_ phases of 2 × half_ taps each
  std::vector<float> history_;  // input not yet passed by every output it takes part in
  size_t start_ = 0;            // index in history_ of the next output's first tap
  int64_t phase_ = 0;           // the next output's position between two inputs, in 1/up_
};

}  // namespace scribe
