// The audio engine's wave format header as the converter's description of samples.
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <mmreg.h>

#include "core/error.h"
#include "scribe/pcm.h"

namespace platform::win32 {

// PCM and IEEE float, plain or WAVE_FORMAT_EXTENSIBLE (where wBitsPerSample is the container
// and fewer valid bits sit left-justified in it). Refused: other encodings, a header too short
// for its tag, and frames that are not packed samples of the container's size.
core::Result<scribe::PcmFormat> pcmFormatOf(const WAVEFORMATEX& format);

}  // namespace platform::win32
