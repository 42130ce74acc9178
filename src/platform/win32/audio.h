// Microphones on Windows through the Core Audio API (WASAPI) in shared mode:
//
// - listDevices: the active capture endpoints; ID = the endpoint's id (kept by Windows for the
//   device across restarts), Name = its friendly name, Default = the console default capture
//   endpoint. No microphone is an empty list.
// - captureDevice: an event-driven capture client on that endpoint (empty ID: the default one)
//   in the engine's mix format, converted to 16 kHz mono S16LE (scribe::PcmConverter) and cut
//   into chunks of exactly scribe::kCaptureChunkBytes, on a thread of its own with its own COM
//   apartment; `emit` runs there. A chunk's `at` comes from the capture's clock, anchored by the
//   packets' performance-counter time stamps. The capture ends at once when the context ends,
//   and with the "not found (unplugged?)" error when the endpoint goes away.
#pragma once

#include "scribe/audio.h"

namespace platform::win32 {

scribe::AudioInput audioInput();

}  // namespace platform::win32
