// The mix formats the audio engine reports, as the converter reads them.
#include "platform/win32/wave_format.h"

#include <gtest/gtest.h>

namespace platform::win32 {
namespace {

// Builds a consistent packed header: 2 channels of 16 bits give frames of 4 bytes, and at 44100 Hz
// 176400 bytes a second. cbSize stays 0, as nothing follows a plain header.
WAVEFORMATEX plain(WORD tag, WORD channels, DWORD rate, WORD bits) {
  WAVEFORMATEX f{};
  f.wFormatTag = tag;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = bits;
  f.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  return f;
}

WAVEFORMATEXTENSIBLE extensible(const GUID& sub, WORD channels, DWORD rate, WORD bits, WORD valid) {
  WAVEFORMATEXTENSIBLE f{};
  f.Format = plain(WAVE_FORMAT_EXTENSIBLE, channels, rate, bits);
  f.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  f.Samples.wValidBitsPerSample = valid;
  // Six channels get the centre speaker too; pcmFormatOf does not read the mask, so this has no
  // effect on the results.
  f.dwChannelMask =
      channels == 2 ? (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT) : SPEAKER_FRONT_CENTER;
  f.SubFormat = sub;
  return f;
}

// {00000001-0000-0010-8000-00aa00389b71} and {00000003-…}: KSDATAFORMAT_SUBTYPE_PCM and
// KSDATAFORMAT_SUBTYPE_IEEE_FLOAT.
constexpr GUID kPcm = {
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
constexpr GUID kFloat = {
    0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
// Has the common GUID tail, so subFormatTag accepts it with tag 6 and the refusal comes later,
// from the choice of encoding.
constexpr GUID kAlaw = {
    0x00000006, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
// Differs in the last byte (0x72, not 0x71) and has a first field above 0xffff; either is enough
// for subFormatTag to refuse it.
constexpr GUID kOther = {
    0x12345678, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x72}};

// The expected bits are the container's, so the case with 24 valid bits expects 32. The plain
// cases fill only the Format member and leave the rest zero.
TEST(WaveFormat, ReadsTheMixFormatsOfSharedMode) {
  struct Case {
    const char* name;
    WAVEFORMATEXTENSIBLE format;
    scribe::SampleType type;
    int bits, channels, rate;
  } cases[] = {
      {"extensible float stereo 48 kHz", extensible(kFloat, 2, 48000, 32, 32),
       scribe::SampleType::Float, 32, 2, 48000},
      {"extensible 24 valid bits in 32", extensible(kPcm, 2, 96000, 32, 24),
       scribe::SampleType::Int, 32, 2, 96000},
      {"extensible packed 24-bit", extensible(kPcm, 1, 44100, 24, 24), scribe::SampleType::Int, 24,
       1, 44100},
      {"extensible 16-bit six channels", extensible(kPcm, 6, 48000, 16, 16),
       scribe::SampleType::Int, 16, 6, 48000},
      {"plain PCM 16-bit",
       {plain(WAVE_FORMAT_PCM, 2, 44100, 16)},
       scribe::SampleType::Int,
       16,
       2,
       44100},
      {"plain float",
       {plain(WAVE_FORMAT_IEEE_FLOAT, 1, 16000, 32)},
       scribe::SampleType::Float,
       32,
       1,
       16000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Format is the first member of the whole structure, so the cast inside pcmFormatOf finds the
    // extensible fields behind it.
    auto f = pcmFormatOf(c.format.Format);
    // Stops the test here, because the checks below dereference the result; the cases after a
    // failing one do not run.
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->type, c.type);
    EXPECT_EQ(f->bits, c.bits);
    EXPECT_EQ(f->channels, c.channels);
    EXPECT_EQ(f->rate, c.rate);
  }
}

TEST(WaveFormat, RefusesWhatItCannotRead) {
  auto shortHeader = extensible(kFloat, 2, 48000, 32, 32);
  // The tag still says extensible but no extra bytes are announced: 0 is less than the 22 needed.
  shortHeader.Format.cbSize = 0;
  auto padded = plain(WAVE_FORMAT_PCM, 2, 48000, 16);
  // Two 16-bit samples fill 4 bytes, so a frame of 8 has padding.
  padded.nBlockAlign = 8;
  struct Case {
    const char* name;
    WAVEFORMATEXTENSIBLE format;
    const char* says;
  } cases[] = {
      {"A-law", {plain(WAVE_FORMAT_ALAW, 1, 8000, 8)}, "encoding not supported"},
      {"extensible A-law", extensible(kAlaw, 1, 8000, 8, 8), "encoding not supported"},
      {"unknown sub-format", extensible(kOther, 2, 48000, 32, 32), "sub-format not supported"},
      {"extensible without its fields", shortHeader, "header too short"},
      {"more valid bits than the container", extensible(kPcm, 2, 48000, 16, 24), "do not fit"},
      {"frames larger than their samples", {padded}, "not packed samples"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = pcmFormatOf(c.format.Format);
    ASSERT_FALSE(f);
    // Looks for a fragment only, which shows which check refused the format without fixing the
    // header values quoted in the message.
    EXPECT_NE(f.error().text().find(c.says), std::string::npos) << f.error().text();
  }
}

}  // namespace
}  // namespace platform::win32
