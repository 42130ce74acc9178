// Walking the replay's flat chunk list: where each chunk lies, the framing of event chunks, and
// where the file stops making sense.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "replay/header.h"

namespace replay {

inline constexpr uint32_t ChunkHeader = 0;
inline constexpr uint32_t ChunkReplayData = 1;
inline constexpr uint32_t ChunkCheckpoint = 2;
inline constexpr uint32_t ChunkEvent = 3;

struct Event {
  std::string ID;
  std::string Group;
  std::string Metadata;
  uint32_t Time1 = 0;
  uint32_t Time2 = 0;
  int32_t PayloadSize = 0;
  int64_t PayloadOffset = 0;
  std::vector<uint8_t> Payload;  // encrypted; never serialised
};

struct Chunk {
  int Index = 0;
  uint32_t Type = 0;
  std::string TypeName;
  int64_t Offset = 0;
  int64_t DataStart = 0;
  int32_t Size = 0;
  std::optional<replay::Event> Event;
};

// More chunks than this end the walk: real replays hold a few hundred, and each chunk record
// costs far more than the eight bytes a hostile file needs to declare an empty chunk.
inline constexpr size_t kMaxChunks = 8192;
// Event payloads larger than this are framed but not kept: the events read here are a few
// hundred bytes.
inline constexpr int32_t kMaxEventPayload = 1 << 20;

struct WalkResult {
  replay::Header Header;
  std::vector<Chunk> Chunks;
  bool Truncated = false;
  int64_t TruncAt = 0;
  int64_t BytesWalked = 0;
  int64_t FileSize = 0;
  int64_t TrailingJunk = 0;
  std::string StopReason;  // why the walk stopped before the end of the file; empty when it did not
  // The file ends inside a chunk (its frame or its body): it was cut off, not finished, and
  // StopReason says where ("the file ends at byte … inside …").
  bool CutShort = false;
};

// "header", "replaydata", "checkpoint", "event", or "unknown(<type>)".
std::string ChunkTypeName(uint32_t type);

// Parses the header and walks every chunk behind it. Fails only when the header fails; damage
// further on is recorded in the result. With decodeEvents, event chunk bodies are parsed.
core::Result<WalkResult> Walk(Bytes buf, bool decodeEvents);
inline core::Result<WalkResult> Walk(std::string_view buf, bool decodeEvents) {
  return Walk(asBytes(buf), decodeEvents);
}

// Parses one event chunk body; bodyOffset is the body's file offset (for PayloadOffset).
core::Result<Event> parseEvent(Bytes body, int64_t bodyOffset);

}  // namespace replay
