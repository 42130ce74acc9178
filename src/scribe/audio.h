// What voice transcription knows of sound: the fixed audio format, one microphone, one captured
// chunk, and the platform's microphone layer as two functions. The engine never sees the sound
// server; the platform layer never sees the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"

namespace scribe {

// 16 kHz mono signed 16-bit little-endian PCM; every byte-to-time conversion uses these.
inline constexpr int sttSampleRate = 16000;
inline constexpr int64_t sttBytesPerSecond = 32000;
// 250 ms of audio: the unit the capture hands on.
inline constexpr size_t captureChunkBytes = 8000;

// One selectable microphone, as the UI receives it.
struct Device {
  std::string ID;  // persistent; what the configuration stores
  std::string Name;
  bool Default = false;
  core::Json toJson() const;
};

// One captured piece of audio and the wall-clock time of its first sample.
struct Chunk {
  std::vector<uint8_t> pcm;
  core::TimePoint at = core::kZeroTime;
};

using EmitChunk = std::function<void(Chunk)>;

// The platform's microphone layer. `captureDevice` records from the device (empty ID = the
// system default) until the context ends, calling `emit` on its own thread for every chunk,
// and returns the context's error then, or the capture's own error earlier.
struct AudioInput {
  std::function<core::Result<std::vector<Device>>()> listDevices;
  std::function<core::Status(const core::Context&, const std::string& deviceID,
                             const EmitChunk& emit)>
      captureDevice;
};

}  // namespace scribe
