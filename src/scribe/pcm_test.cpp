#include "scribe/pcm.h"

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include "scribe/chunker.h"
#include "scribe/resampler.h"

namespace scribe {
namespace {

using namespace std::chrono_literals;

std::vector<float> tone(int rate, double hz, double amplitude, double seconds) {
  std::vector<float> s(static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * i / rate));
  return s;
}

struct Measured {
  double hz = 0;
  double amplitude = 0;
};

// Frequency from the first and last upward zero crossing (interpolated), amplitude from the
// RMS over the whole periods between them.
Measured measure(const std::vector<float>& s, int rate) {
  std::vector<double> ups;
  for (size_t i = 1; i < s.size(); ++i)
    if (s[i - 1] < 0 && s[i] >= 0)
      ups.push_back(static_cast<double>(i - 1) + s[i - 1] / (s[i - 1] - s[i]));
  if (ups.size() < 2) return {};
  Measured m;
  m.hz = static_cast<double>(ups.size() - 1) * rate / (ups.back() - ups.front());
  double sum = 0;
  size_t n = 0;
  for (auto i = static_cast<size_t>(std::ceil(ups.front())); i < ups.back(); ++i, ++n)
    sum += static_cast<double>(s[i]) * s[i];
  m.amplitude = std::sqrt(2 * sum / static_cast<double>(n));
  return m;
}

double rms(const std::vector<float>& s) {
  double sum = 0;
  for (float v : s) sum += static_cast<double>(v) * v;
  return s.empty() ? 0 : std::sqrt(sum / static_cast<double>(s.size()));
}

// The filter's start-up and the lag at the end are left out of measurements.
std::vector<float> steady(const std::vector<float>& s, size_t skip) {
  if (s.size() <= 2 * skip) return {};
  return {s.begin() + static_cast<std::ptrdiff_t>(skip),
          s.end() - static_cast<std::ptrdiff_t>(skip)};
}

std::vector<float> floatsOf(const std::vector<uint8_t>& s16) {
  std::vector<float> out(s16.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int16_t v;
    std::memcpy(&v, &s16[2 * i], 2);
    out[i] = static_cast<float>(v) / 32768.0f;
  }
  return out;
}

TEST(Resampler, KeepsATonesFrequencyAndAmplitude) {
  struct Case {
    int rate;
    double hz;
  } cases[] = {{48000, 440},  {48000, 1000}, {48000, 6000}, {44100, 440}, {44100, 3000},
               {96000, 1000}, {22050, 440},  {11025, 2000}, {8000, 440},  {16000, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, tone " << c.hz << " Hz");
    auto r = Resampler::create(c.rate, 16000);
    ASSERT_TRUE(r) << r.error().text();
    std::vector<float> out;
    r->process(tone(c.rate, c.hz, 0.5, 2.0), out);
    // Two seconds come out as two seconds, less the filter's lag.
    EXPECT_NEAR(static_cast<double>(out.size()), 32000.0 - r->halfLength() * 16000.0 / c.rate, 2);
    auto m = measure(steady(out, 400), 16000);
    EXPECT_NEAR(m.hz, c.hz, 0.05);
    EXPECT_NEAR(m.amplitude, 0.5, 0.5 * 0.01);  // within 0.1 dB
  }
}

// Sound above the output's Nyquist frequency is filtered out rather than folded back into the
// speech band, as taking every third sample would do.
TEST(Resampler, RemovesWhatWouldAliasIntoTheSpeechBand) {
  struct Case {
    int rate;
    double hz;
  } cases[] = {{48000, 12000}, {48000, 9000}, {44100, 10000}, {96000, 20000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, tone " << c.hz << " Hz");
    auto r = Resampler::create(c.rate, 16000);
    ASSERT_TRUE(r);
    std::vector<float> out;
    r->process(tone(c.rate, c.hz, 0.5, 1.0), out);
    EXPECT_LT(rms(steady(out, 400)), 0.5 * 1e-3);  // 60 dB down
  }
}

TEST(Resampler, SameOutputHoweverTheInputIsSplit) {
  for (int rate : {48000, 44100, 22050, 8000, 16000}) {
    SCOPED_TRACE(rate);
    const auto in = tone(rate, 700, 0.8, 1.5);
    auto whole = Resampler::create(rate, 16000);
    auto pieces = Resampler::create(rate, 16000);
    ASSERT_TRUE(whole && pieces);
    std::vector<float> a, b;
    whole->process(in, a);
    std::mt19937 rng(rate);
    for (size_t off = 0; off < in.size();) {
      size_t n =
          std::min<size_t>(in.size() - off, std::uniform_int_distribution<size_t>(0, 1500)(rng));
      pieces->process(std::span(in).subspan(off, n), b);
      off += n;
    }
    EXPECT_EQ(a, b);
  }
}

TEST(Resampler, RefusesRatesItCannotServe) {
  for (int rate : {0, -48000, 999, 1'000'000, 44057}) {
    SCOPED_TRACE(rate);
    EXPECT_FALSE(Resampler::create(rate, 16000));
  }
}

// One frame of each format, at the output rate so that the samples pass unchanged.
TEST(PcmConverter, DecodesEachSampleFormat) {
  auto bytes = [](auto... v) {
    std::vector<uint8_t> out;
    auto put = [&out](auto x) {
      uint8_t b[sizeof x];
      std::memcpy(b, &x, sizeof x);
      out.insert(out.end(), b, b + sizeof x);
    };
    (put(v), ...);
    return out;
  };
  struct Case {
    const char* name;
    PcmFormat format;
    std::vector<uint8_t> frame;
    int16_t expect;
  } cases[] = {
      {"int16", {SampleType::Int, 16, 1, 16000}, bytes(int16_t{-1234}), -1234},
      {"int24 negative full scale", {SampleType::Int, 24, 1, 16000}, {0x00, 0x00, 0x80}, -32768},
      {"int24 positive full scale", {SampleType::Int, 24, 1, 16000}, {0xff, 0xff, 0x7f}, 32767},
      {"int24 small negative", {SampleType::Int, 24, 1, 16000}, {0x00, 0xff, 0xff}, -1},
      {"int32 half", {SampleType::Int, 32, 1, 16000}, bytes(int32_t{0x40000000}), 16384},
      {"float32 quarter", {SampleType::Float, 32, 1, 16000}, bytes(0.25f), 8192},
      {"float64 minus half", {SampleType::Float, 64, 1, 16000}, bytes(-0.5), -16384},
      {"float32 beyond full scale clips", {SampleType::Float, 32, 1, 16000}, bytes(1.5f), 32767},
      {"float32 NaN is silence", {SampleType::Float, 32, 1, 16000}, bytes(std::nanf("")), 0},
      {"stereo is averaged", {SampleType::Float, 32, 2, 16000}, bytes(0.5f, -0.25f), 4096},
      {"six channels of int16",
       {SampleType::Int, 16, 6, 16000},
       bytes(int16_t{600}, int16_t{0}, int16_t{0}, int16_t{0}, int16_t{0}, int16_t{0}),
       100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conv = PcmConverter::create(c.format);
    ASSERT_TRUE(conv) << conv.error().text();
    std::vector<uint8_t> in = c.frame;
    in.resize(2 * c.frame.size());  // a silent frame after it brings it out of the filter
    in.push_back(0xee);             // a partial frame is left alone
    std::vector<uint8_t> out;
    conv->convert(in, out);
    ASSERT_EQ(out.size(), 2u);
    int16_t got;
    std::memcpy(&got, out.data(), 2);
    EXPECT_EQ(got, c.expect);
  }
}

TEST(PcmConverter, RefusesFormatsItCannotRead) {
  struct Case {
    const char* name;
    PcmFormat format;
  } cases[] = {
      {"8-bit", {SampleType::Int, 8, 1, 48000}},
      {"half floats", {SampleType::Float, 16, 1, 48000}},
      {"no channels", {SampleType::Float, 32, 0, 48000}},
      {"no rate", {SampleType::Float, 32, 2, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conv = PcmConverter::create(c.format);
    ASSERT_FALSE(conv);
    EXPECT_NE(conv.error().text().find(c.format.describe()), std::string::npos)
        << conv.error().text();
  }
}

// The usual shared-mode microphone: 48 kHz float stereo in packets of 10 ms, through the
// converter and the assembler, as the capture does it.
TEST(PcmConverter, DeviceAudioBecomesExactChunksOfTheSameTone) {
  const PcmFormat device{SampleType::Float, 32, 2, 48000};
  auto conv = PcmConverter::create(device);
  ASSERT_TRUE(conv);
  std::vector<Chunk> chunks;
  EmitChunk emit = [&chunks](Chunk c) { chunks.push_back(std::move(c)); };
  ChunkAssembler assembler(emit);
  const core::TimePoint t0 = std::chrono::system_clock::now();
  assembler.clock().observe(0, t0);

  const auto left = tone(48000, 440, 0.5, 3.1);
  std::vector<float> interleaved;
  for (float s : left) interleaved.insert(interleaved.end(), {s, s});
  std::vector<uint8_t> out;
  const size_t packet = 480 * device.frameBytes();
  const auto* bytes = reinterpret_cast<const uint8_t*>(interleaved.data());
  const size_t total = interleaved.size() * sizeof(float);
  for (size_t off = 0; off < total; off += packet) {
    out.clear();
    conv->convert({bytes + off, std::min(packet, total - off)}, out);
    assembler.append(out);
  }

  ASSERT_EQ(chunks.size(), 12u);  // 3.1 s less the filter's lag: twelve whole chunks
  std::vector<uint8_t> all;
  for (size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].pcm.size(), kCaptureChunkBytes);
    EXPECT_EQ(chunks[i].at, t0 + i * 250ms);
    all.insert(all.end(), chunks[i].pcm.begin(), chunks[i].pcm.end());
  }
  auto m = measure(steady(floatsOf(all), 400), 16000);
  EXPECT_NEAR(m.hz, 440, 0.05);
  EXPECT_NEAR(m.amplitude, 0.5, 0.005);
}

// Pieces of any size, silence included, come out as the same bytes in whole chunks.
TEST(ChunkAssembler, CutsAnyPiecesIntoWholeChunksLosingNothing) {
  std::vector<Chunk> chunks;
  EmitChunk emit = [&chunks](Chunk c) { chunks.push_back(std::move(c)); };
  ChunkAssembler assembler(emit);
  std::vector<uint8_t> expect;
  uint8_t next = 1;
  for (size_t n : {1, 3999, 8001, 0, 12000, 7, 2}) {
    std::vector<uint8_t> piece(n);
    for (auto& b : piece) b = next++;
    assembler.append(piece);
    expect.insert(expect.end(), piece.begin(), piece.end());
  }
  assembler.appendSilence(5990);
  expect.insert(expect.end(), 5990, 0);
  EXPECT_EQ(assembler.position(), static_cast<int64_t>(expect.size()));
  ASSERT_EQ(chunks.size(), expect.size() / kCaptureChunkBytes);
  for (size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(chunks[i].pcm.size(), kCaptureChunkBytes);
    EXPECT_TRUE(std::equal(chunks[i].pcm.begin(), chunks[i].pcm.end(),
                           expect.begin() + static_cast<std::ptrdiff_t>(i * kCaptureChunkBytes)));
  }
}

}  // namespace
}  // namespace scribe
