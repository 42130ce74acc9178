#include "scribe/chunker.h"

#include <algorithm>

namespace scribe {

void ChunkAssembler::append(std::span<const uint8_t> pcm) {
  take(pcm.data(), pcm.size());
}

void ChunkAssembler::appendSilence(size_t bytes) {
  take(nullptr, bytes);
}

void ChunkAssembler::take(const uint8_t* bytes, size_t n) {
  size_t off = 0;
  while (off < n) {
    if (pending_.capacity() < kCaptureChunkBytes) pending_.reserve(kCaptureChunkBytes);
    const size_t part = std::min(n - off, kCaptureChunkBytes - pending_.size());
    if (bytes)
      pending_.insert(pending_.end(), bytes + off, bytes + off + part);
    else
      pending_.insert(pending_.end(), part, 0);
    off += part;
    if (pending_.size() == kCaptureChunkBytes) {
      Chunk c;
      c.at = clock_.at(emitted_);
      c.pcm = std::move(pending_);
      pending_ = {};
      emitted_ += static_cast<int64_t>(kCaptureChunkBytes);
      emit_(std::move(c));
    }
  }
}

}  // namespace scribe
