// Captured audio, already in the transcription format, cut into chunks of exactly
// kCaptureChunkBytes whatever sizes the device hands over, each stamped by the capture's clock
// with the time of its first byte. The bytes of a last, incomplete chunk are dropped with the
// assembler.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "scribe/audio.h"

namespace scribe {

class ChunkAssembler {
 public:
  // `emit` must outlive the assembler; it is called from append() and appendSilence().
  explicit ChunkAssembler(const EmitChunk& emit) : emit_(emit) {}

  // Bytes taken in so far: the position in audio of the next byte.
  int64_t position() const { return emitted_ + static_cast<int64_t>(pending_.size()); }
  // The stream reports the time of a position here (CaptureClock::observe).
  CaptureClock& clock() { return clock_; }

  void append(std::span<const uint8_t> pcm);
  // `bytes` of silence: a hole in the stream still counts as audio time.
  void appendSilence(size_t bytes);

 private:
  void take(const uint8_t* bytes, size_t n);  // bytes == nullptr: zeros
  const EmitChunk& emit_;
  CaptureClock clock_;
  int64_t emitted_ = 0;
  std::vector<uint8_t> pending_;
};

}  // namespace scribe
