// Captured audio in the device's own format made into the format transcription sends
// (kSttSampleRate mono S16LE): samples decoded to floating point, channels averaged into one,
// the rate changed by the Resampler, and the result rounded and clipped to 16 bits.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "scribe/audio.h"
#include "scribe/resampler.h"

namespace scribe {

enum class SampleType { Int, Float };

// Interleaved little-endian frames. Int samples are signed and fill their container: 16, 24
// (packed in three bytes) or 32 bits (24 valid bits left-justified in 32 read the same way);
// Float samples are 32 or 64 bits with full scale at ±1.
struct PcmFormat {
  SampleType type = SampleType::Int;
  int bits = 16;
  int channels = 1;
  int rate = kSttSampleRate;
  size_t frameBytes() const { return static_cast<size_t>(bits / 8 * channels); }
  // "48000 Hz 2 ch float32": for error texts and logs.
  std::string describe() const;
};

class PcmConverter {
 public:
  // Refuses sample types, sizes, channel counts (1 to 32) and rates it cannot convert.
  static core::Result<PcmConverter> create(const PcmFormat& from);

  const PcmFormat& format() const { return from_; }

  // Appends the S16LE bytes of every output sample that `frames` (whole frames; a partial one
  // at the end is ignored) make complete. Calls may split the input anywhere between frames.
  void convert(std::span<const uint8_t> frames, std::vector<uint8_t>& out);
  // The same for that many frames of silence (a packet the device marked silent).
  void silence(size_t frames, std::vector<uint8_t>& out);

 private:
  PcmConverter(const PcmFormat& f, Resampler r) : from_(f), resampler_(std::move(r)) {}
  void emit(std::vector<uint8_t>& out);
  PcmFormat from_;
  Resampler resampler_;
  std::vector<float> mono_;
  std::vector<float> resampled_;
};

}  // namespace scribe
