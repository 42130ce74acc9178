#include "scribe/pcm.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace scribe {
namespace {

static_assert(std::endian::native == std::endian::little, "samples are read in place");

float sampleAt(const uint8_t* p, SampleType type, int bits) {
  if (type == SampleType::Float) {
    if (bits == 32) {
      float f;
      std::memcpy(&f, p, sizeof f);
      return f;
    }
    double d;
    std::memcpy(&d, p, sizeof d);
    return static_cast<float>(d);
  }
  switch (bits) {
    case 16: {
      int16_t v;
      std::memcpy(&v, p, sizeof v);
      return static_cast<float>(v) / 32768.0f;
    }
    case 24: {
      // The three bytes go to the top of an int32 so that the sign comes along.
      const auto v = static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 8 |
                                          static_cast<uint32_t>(p[1]) << 16 |
                                          static_cast<uint32_t>(p[2]) << 24);
      return static_cast<float>(static_cast<double>(v) / 2147483648.0);
    }
    default: {
      int32_t v;
      std::memcpy(&v, p, sizeof v);
      return static_cast<float>(static_cast<double>(v) / 2147483648.0);
    }
  }
}

}  // namespace

std::string PcmFormat::describe() const {
  return fmt::format("{} Hz {} ch {}{}", rate, channels,
                     type == SampleType::Float ? "float" : "int", bits);
}

core::Result<PcmConverter> PcmConverter::create(const PcmFormat& from) {
  const bool sized = from.type == SampleType::Float
                         ? (from.bits == 32 || from.bits == 64)
                         : (from.bits == 16 || from.bits == 24 || from.bits == 32);
  if (!sized || from.channels < 1 || from.channels > 32)
    return core::failf("convert audio from {}: sample format not supported", from.describe());
  auto r = Resampler::create(from.rate, kSttSampleRate);
  if (!r) return core::fail(r.error().wrap(fmt::format("convert audio from {}", from.describe())));
  return PcmConverter(from, std::move(*r));
}

void PcmConverter::convert(std::span<const uint8_t> frames, std::vector<uint8_t>& out) {
  const size_t frameBytes = from_.frameBytes();
  const size_t sampleBytes = static_cast<size_t>(from_.bits / 8);
  const size_t n = frames.size() / frameBytes;
  mono_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* f = frames.data() + i * frameBytes;
    double sum = 0;
    for (int c = 0; c < from_.channels; ++c)
      sum += sampleAt(f + static_cast<size_t>(c) * sampleBytes, from_.type, from_.bits);
    mono_[i] = static_cast<float>(sum / from_.channels);
  }
  emit(out);
}

void PcmConverter::silence(size_t frames, std::vector<uint8_t>& out) {
  mono_.assign(frames, 0.0f);
  emit(out);
}

void PcmConverter::emit(std::vector<uint8_t>& out) {
  resampled_.clear();
  resampler_.process(mono_, resampled_);
  out.reserve(out.size() + resampled_.size() * 2);
  for (float s : resampled_) {
    // NaN from a broken device becomes silence rather than undefined behaviour.
    const float scaled = std::isnan(s) ? 0.0f : std::round(s * 32768.0f);
    const auto v = static_cast<int16_t>(scaled >= 32767.0f    ? 32767
                                        : scaled <= -32768.0f ? -32768
                                                              : scaled);
    const auto u = static_cast<uint16_t>(v);
    out.push_back(static_cast<uint8_t>(u & 0xff));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
}

}  // namespace scribe
