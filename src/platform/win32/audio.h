// Microphones on Windows: not captured yet (the capture API is still to be wired). Both
// functions say so, so the UI shows why there is no microphone instead of an empty list.
#pragma once

#include "scribe/audio.h"

namespace platform::win32 {

scribe::AudioInput audioInput();

}  // namespace platform::win32
