// What voice transcription knows of sound: the fixed audio format, one microphone, one captured
// chunk, and the platform's microphone layer as two functions. The engine never sees the sound
// server; the platform layer never sees the engine.
#pragma once

#include <chrono>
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
inline constexpr int kSttSampleRate = 16000;
inline constexpr int64_t kSttBytesPerSecond = 32000;
// 250 ms of audio: the unit the capture hands on.
inline constexpr size_t kCaptureChunkBytes = 8000;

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

// Beyond this the capture's audio time and the stream's own timing are taken to have parted.
inline constexpr std::chrono::milliseconds kCaptureDriftMax{1000};

// The wall-clock time of a capture's audio: one origin plus the audio's position in bytes, so
// that chunks are spaced by audio time whatever the thread timing; moved to the stream's own
// timing when the two part by more than kCaptureDriftMax (a stall the stream did not report as
// a hole, a device clock that runs slow or fast), since chunks would otherwise drift early.
class CaptureClock {
 public:
  // The stream says the byte at `position` was recorded at `when`. The first report sets the
  // origin.
  void observe(int64_t position, core::TimePoint when);
  bool started() const { return started_; }
  // The time of the byte at `position` (of the origin before any report).
  core::TimePoint at(int64_t position) const;

 private:
  bool started_ = false;
  core::TimePoint origin_ = core::kZeroTime;  // the time of byte 0
};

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
