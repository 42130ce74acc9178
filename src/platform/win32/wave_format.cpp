/*
 * Turns a Windows wave header into a PcmFormat, or an error that quotes the header. An extensible
 * header is first reduced to a plain tag, so one choice of encoding serves both forms, and the
 * frame size is checked last.
 */
#include "platform/win32/wave_format.h"

#include <cstring>

namespace platform::win32 {
namespace {

// The sub-format GUIDs of WAVE_FORMAT_EXTENSIBLE for plain tags are the tag in the first field
// of {xxxxxxxx-0000-0010-8000-00AA00389B71}.
bool subFormatTag(const GUID& g, WORD& tag) {
  static constexpr unsigned char kBase[8] = {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
  // A first field above 0xffff is refused because the cast would cut it: 0x00010001 would pass as
  // tag 1.
  if (g.Data2 != 0x0000 || g.Data3 != 0x0010 || std::memcmp(g.Data4, kBase, 8) != 0 ||
      g.Data1 > 0xffff)
    return false;
  tag = static_cast<WORD>(g.Data1);
  return true;
}

}  // namespace

core::Result<scribe::PcmFormat> pcmFormatOf(const WAVEFORMATEX& f) {
  const auto describe = [&f] {
    return fmt::format("tag 0x{:04x}, {} Hz, {} channels, {} bits", f.wFormatTag, f.nSamplesPerSec,
                       f.nChannels, f.wBitsPerSample);
  };
  WORD tag = f.wFormatTag;
  if (tag == WAVE_FORMAT_EXTENSIBLE) {
    // cbSize counts the bytes after WAVEFORMATEX; fewer than 40 - 18 = 22 would let the cast below
    // read past the header.
    if (f.cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX))
      return core::failf("microphone format {}: header too short", describe());
    const auto& ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(f);
    if (!subFormatTag(ext.SubFormat, tag))
      return core::failf("microphone format {}: sub-format not supported", describe());
    if (ext.Samples.wValidBitsPerSample > f.wBitsPerSample)
      return core::failf("microphone format {}: {} valid bits do not fit", describe(),
                         ext.Samples.wValidBitsPerSample);
  }
  scribe::PcmFormat out;
  if (tag == WAVE_FORMAT_PCM)
    out.type = scribe::SampleType::Int;
  else if (tag == WAVE_FORMAT_IEEE_FLOAT)
    out.type = scribe::SampleType::Float;
  else
    return core::failf("microphone format {}: encoding not supported", describe());
  // The container's size, not the valid bits: 24 valid bits in 32 give 32.
  out.bits = f.wBitsPerSample;
  out.channels = f.nChannels;
  out.rate = static_cast<int>(f.nSamplesPerSec);
  if (f.wBitsPerSample % 8 != 0 || f.nBlockAlign != out.frameBytes())
    return core::failf("microphone format {}: frames of {} bytes are not packed samples",
                       describe(), f.nBlockAlign);
  return out;
}

}  // namespace platform::win32
