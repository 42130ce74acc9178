/*
 * Checks Walk and parseEvent on replays assembled by replaywriter::Replay, which puts a header in
 * front of the chunks or raw bytes it is given. One table drives the ways a walk can end and
 * checks the counters that go with each. The other tests cover recorded offsets, event framing and
 * a header that does not parse.
 */
#include "replay/walk.h"

#include <gtest/gtest.h>

#include "replaywriter.h"

namespace replay {
namespace {

using replaywriter::Bytes;

Bytes body(size_t n) {
  return Bytes(n, 0x5A);
}

TEST(Walk, ChunkListAndTrailingBytes) {
  replaywriter::Replay base;
  base.chunk(ChunkHeader, body(10)).chunk(ChunkReplayData, body(3));
  const int64_t hsize = static_cast<int64_t>(replaywriter::header(base.fields()).size());
  // The base holds two chunks, each an 8-byte frame plus its body, so end is 29 bytes past the
  // header. The expected positions below are counted from it.
  const int64_t end = hsize + 8 + 10 + 8 + 3;

  struct Case {
    const char* name;
    Bytes tail;
    size_t chunks;
    bool truncated;
    int64_t truncAt, walked;
    bool cutShort = false;  // the file ends inside a chunk's frame or body
  } cases[] = {
      {"ends after a chunk", {}, 2, false, 0, end},
      {"one stray byte", Bytes{1}, 2, true, end, end, true},
      {"seven stray bytes", Bytes(7, 0), 2, true, end, end, true},
      {"size past the end", replaywriter::chunk(ChunkEvent, body(4)), 2, true, end, end, true},
      {"negative size", Bytes{3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2}, 2, true, end, end},
      {"zero-size named chunk", replaywriter::chunk(ChunkCheckpoint, {}), 3, false, 0, end + 8},
      {"zero-size unnamed chunk ends the data",
       [] {
         // The empty chunk of type 7 is itself recorded, making three with the base. The event
         // chunk behind it must not be walked and stays as trailing bytes.
         Bytes b = replaywriter::chunk(7, {});
         Bytes more = replaywriter::chunk(ChunkEvent, Bytes(2, 0));
         b.insert(b.end(), more.begin(), more.end());
         return b;
       }(),
       3, true, end + 8, end + 8},
      // A valid header followed by zeros: empty chunks of eight bytes each, until the table is
      // full, however long the file.
      {"zeros", Bytes(8 * (kMaxChunks + 1000), 0), kMaxChunks, true,
       end + 8 * int64_t(kMaxChunks - 2), end + 8 * int64_t(kMaxChunks - 2)},
  };
  // In the zeros case each eight bytes read as an empty chunk of type 0, which has a name and so
  // does not end the data. The base uses two of the 8192 places, leaving 8190 for the zeros, and
  // the other 1002 frames remain as 8016 trailing bytes. Reaching the limit is not a cut, so
  // cutShort stays false.
  for (const auto& c : cases) {
    replaywriter::Replay r = base;
    if (c.name == std::string("size past the end")) {
      Bytes cut = c.tail;
      // Dropping the last byte leaves 3 of the 4 body bytes the frame declares.
      cut.resize(cut.size() - 1);
      r.raw(cut);
    } else {
      r.raw(c.tail);
    }
    Bytes file = r.bytes();
    auto w = Walk(Bytes(file), true);
    ASSERT_TRUE(w) << c.name;
    EXPECT_EQ(w->Chunks.size(), c.chunks) << c.name;
    EXPECT_EQ(w->Truncated, c.truncated) << c.name;
    EXPECT_EQ(w->TruncAt, c.truncAt) << c.name;
    EXPECT_EQ(w->CutShort, c.cutShort) << c.name;
    EXPECT_EQ(w->BytesWalked, c.walked) << c.name;
    EXPECT_EQ(w->FileSize, static_cast<int64_t>(file.size())) << c.name;
    // Bytes of a chunk that could not be walked count as trailing, frame included.
    EXPECT_EQ(w->TrailingJunk, w->FileSize - w->BytesWalked) << c.name;
  }
}

TEST(Walk, RecordsChunkPlaces) {
  replaywriter::Replay r;
  // A type without a name ends the data only when its chunk is empty; this one has two bytes and
  // is an ordinary entry.
  r.chunk(ChunkHeader, body(10)).chunk(9, body(2));
  Bytes file = r.bytes();
  auto w = Walk(Bytes(file), false);
  ASSERT_TRUE(w);
  ASSERT_EQ(w->Chunks.size(), 2u);
  const auto& c = w->Chunks[1];
  EXPECT_EQ(c.Index, 1);
  EXPECT_EQ(c.Type, 9u);
  EXPECT_EQ(c.TypeName, "unknown(9)");
  // The first chunk takes 8 + 10 = 18 bytes behind the header.
  EXPECT_EQ(c.Offset, w->Header.Size + 18);
  EXPECT_EQ(c.DataStart, c.Offset + 8);
  EXPECT_EQ(c.Size, 2);
  EXPECT_EQ(ChunkTypeName(0), "header");
  EXPECT_EQ(ChunkTypeName(1), "replaydata");
  EXPECT_EQ(ChunkTypeName(2), "checkpoint");
  EXPECT_EQ(ChunkTypeName(3), "event");
}

TEST(Walk, EventFraming) {
  Bytes payload = {1, 2, 3, 4};
  replaywriter::Replay r;
  r.chunk(ChunkEvent, replaywriter::eventBody("id1", "playerElim", "meta", 61000, 62000, payload));
  // A payload size running past its chunk's body (though not past the file) is not an event.
  replaywriter::Buf broken;
  // Declares 100 payload bytes and writes none. The 200-byte chunk added behind it gives the file
  // enough room, so only a check against the chunk's own body catches this.
  broken.fstring("x").fstring("g").fstring("m").u32(1).u32(2).i32(100);
  r.chunk(ChunkEvent, broken.data());
  r.chunk(ChunkReplayData, body(200));
  Bytes file = r.bytes();

  auto w = Walk(Bytes(file), true);
  ASSERT_TRUE(w);
  ASSERT_EQ(w->Chunks.size(), 3u);
  ASSERT_TRUE(w->Chunks[0].Event);
  const Event& e = *w->Chunks[0].Event;
  EXPECT_EQ(e.ID, "id1");
  EXPECT_EQ(e.Group, "playerElim");
  EXPECT_EQ(e.Metadata, "meta");
  EXPECT_EQ(e.Time1, 61000u);
  EXPECT_EQ(e.Time2, 62000u);
  EXPECT_EQ(e.PayloadSize, 4);
  EXPECT_EQ(e.Payload, payload);
  // PayloadOffset counts from the start of the file, not of the body, so it can index the file
  // directly.
  EXPECT_EQ(file[static_cast<size_t>(e.PayloadOffset)], 1);
  EXPECT_EQ(e.PayloadOffset + 4, w->Chunks[0].DataStart + w->Chunks[0].Size);
  // The framing of the chunk is intact, so the walk keeps it, goes on to the third chunk and
  // reports no truncation.
  EXPECT_FALSE(w->Chunks[1].Event);
  EXPECT_FALSE(w->Truncated);

  auto noEvents = Walk(Bytes(file), false);
  ASSERT_TRUE(noEvents);
  EXPECT_FALSE(noEvents->Chunks[0].Event);

  auto ev = parseEvent(Bytes(broken.data()), 0);
  ASSERT_FALSE(ev);
  EXPECT_TRUE(ev.error().is(ErrTruncated()));
}

TEST(Walk, HeaderFailureFailsTheWalk) {
  Bytes file = replaywriter::Replay().bytes();
  // Twenty bytes end well before the 32-byte key, so the cut falls inside the header and there is
  // no partial result to return.
  file.resize(20);
  auto w = Walk(Bytes(file), true);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(ErrTruncated()));
}

}  // namespace
}  // namespace replay
