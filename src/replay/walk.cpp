/*
 * Turns a replay buffer into a list of chunk records by stepping from frame to frame, starting
 * where ParseHeader says the header ends. A frame is a 32-bit type and a signed 32-bit size,
 * followed by that many body bytes. Damage behind the header does not fail the walk: it stops,
 * keeps the chunks found so far and records the place and reason. Event bodies go through
 * parseEvent on request, and a body that does not parse leaves its chunk without an event.
 */
#include "replay/walk.h"

#include <fmt/format.h>

namespace replay {

std::string ChunkTypeName(uint32_t type) {
  switch (type) {
    case ChunkHeader:
      return "header";
    case ChunkReplayData:
      return "replaydata";
    case ChunkCheckpoint:
      return "checkpoint";
    case ChunkEvent:
      return "event";
    default:
      return fmt::format("unknown({})", type);
  }
}

core::Result<Event> parseEvent(Bytes body, int64_t bodyOffset) {
  wire::ByteCursor c(body);
  Event e;
  e.ID = c.ReadFString();
  e.Group = c.ReadFString();
  e.Metadata = c.ReadFString();
  e.Time1 = c.ReadUint32();
  e.Time2 = c.ReadUint32();
  e.PayloadSize = c.ReadInt32();
  // The negative test has to come before the cast, which would turn -1 into a huge size. The limit
  // is what remains of this body, so a payload cannot reach into the next chunk.
  if (!c.Ok() || e.PayloadSize < 0 || static_cast<size_t>(e.PayloadSize) > c.Remaining())
    return core::fail(ErrTruncated());
  e.PayloadOffset = bodyOffset + static_cast<int64_t>(c.Pos());
  Bytes p = c.take(static_cast<size_t>(e.PayloadSize));
  // An oversized payload still yields an event with its size and offset; only Payload stays empty.
  if (e.PayloadSize <= kMaxEventPayload) e.Payload.assign(p.begin(), p.end());
  return e;
}

core::Result<WalkResult> Walk(Bytes buf, bool decodeEvents) {
  auto header = ParseHeader(buf);
  if (!header) return core::fail(header.error());
  WalkResult w;
  w.Header = std::move(*header);
  w.FileSize = static_cast<int64_t>(buf.size());

  size_t pos = static_cast<size_t>(w.Header.Size);
  // Records a stop of any kind. CutShort is left to cutAt, so a bad size or a full table counts as
  // truncated but not as cut off.
  auto truncateAt = [&](size_t at, std::string why) {
    w.Truncated = true;
    w.TruncAt = static_cast<int64_t>(at);
    w.StopReason = std::move(why);
  };
  // The file ends inside a chunk: it was cut off, not finished.
  auto cutAt = [&](size_t at, std::string what) {
    truncateAt(at, fmt::format("the file ends at byte {} inside {}", buf.size(), what));
    w.CutShort = true;
  };
  while (true) {
    // This cannot wrap below zero, because pos only moves over bytes already checked to be
    // present.
    size_t left = buf.size() - pos;
    // Nothing left is the clean end; 1 to 7 bytes are a frame that was cut.
    if (left < 8) {
      if (left > 0)
        cutAt(pos, fmt::format("the 8-byte frame of chunk {} at byte {}", w.Chunks.size(), pos));
      break;
    }
    // Tested only when another whole frame is present, so a file of exactly kMaxChunks chunks ends
    // normally.
    if (w.Chunks.size() >= kMaxChunks) {
      truncateAt(pos, fmt::format("more than {} chunks", kMaxChunks));
      break;
    }
    wire::ByteCursor c(buf, pos);
    uint32_t type = c.ReadUint32();
    int32_t size = c.ReadInt32();
    if (size < 0) {
      truncateAt(pos, fmt::format("chunk {} at byte {} has a negative size {}", w.Chunks.size(),
                                  pos, size));
      break;
    }
    // Compares against the bytes left behind the frame. With pos 100 in a 120-byte file, a size of
    // 20 exceeds 20 - 8 = 12, and the message names byte 128 as the expected end.
    if (static_cast<size_t>(size) > left - 8) {
      cutAt(pos, fmt::format("chunk {} ({} at byte {}, whose {} bytes should end at byte {})",
                             w.Chunks.size(), ChunkTypeName(type), pos, size,
                             pos + 8 + static_cast<size_t>(size)));
      break;
    }
    Chunk ch;
    ch.Index = static_cast<int>(w.Chunks.size());
    ch.Type = type;
    ch.TypeName = ChunkTypeName(type);
    ch.Offset = static_cast<int64_t>(pos);
    ch.DataStart = ch.Offset + 8;
    ch.Size = size;
    if (type == ChunkEvent && decodeEvents) {
      auto ev = parseEvent(buf.subspan(pos + 8, static_cast<size_t>(size)), ch.DataStart);
      if (ev) ch.Event = std::move(*ev);
    }
    w.Chunks.push_back(std::move(ch));
    // The marker is already in the list at this point, and its frame counts as walked, so TruncAt
    // lies just behind it.
    if (size == 0 && type > ChunkEvent) {
      // A zero-size chunk of a type without a name marks the end of the data.
      pos += 8;
      truncateAt(pos, fmt::format("an empty chunk of type {} ends the data", type));
      break;
    }
    pos += 8 + static_cast<size_t>(size);
  }
  w.BytesWalked = static_cast<int64_t>(pos);
  w.TrailingJunk = w.FileSize - w.BytesWalked;
  return w;
}

}  // namespace replay
