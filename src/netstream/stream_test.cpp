/*
 * Builds a tiny replay with the netwriter helpers and checks what StreamDecoder makes of it over
 * two chunks. The frames are linked by numbers: groups and GUIDs exported in the first describe
 * the layouts and archetypes that packets in the second use, and a later packet refers to an actor
 * by its channel alone. A second decoder then gets the same exports and actors with the actor pass
 * off.
 */
#include "netstream/stream.h"

#include <gtest/gtest.h>

#include "netwriter/netwriter.h"

namespace netstream {
namespace {

using netwriter::BitWriter;
using netwriter::Frame;
using netwriter::Properties;

// Does not contain kPawnGroupMarker, so the actor opened from it is not listed among the pawns.
constexpr const char* kStatePath = "/Game/Athena/PlayerStateAthena.PlayerStateAthena_C";

std::vector<uint8_t> openPacket(uint32_t ch, uint32_t actor, uint32_t archetype,
                                const Properties& props) {
  netwriter::BunchFields b{.ch = ch, .open = true, .reliable = true};
  netwriter::actorHeader(b.payload, actor, archetype, 32);
  netwriter::actorBlock(b.payload, props.bits());
  BitWriter pk;
  netwriter::bunch(pk, 32, b);
  return pk.packet();
}

// Writes no open flag and no actor header: the decoder has to know the actor from the packet that
// opened the channel.
std::vector<uint8_t> updatePacket(uint32_t ch, const Properties& props) {
  netwriter::BunchFields b{.ch = ch};
  netwriter::actorBlock(b.payload, props.bits());
  BitWriter pk;
  netwriter::bunch(pk, 32, b);
  return pk.packet();
}

BitWriter move(double x, double z) {
  return netwriter::repMovement(32, {x, 0, z}, 0, {0, 0, -100}, false);
}

// Two chunks: the first exports the layouts and paths, the second (with the first one's buffer
// already gone) opens the actors; owner records in both.
TEST(StreamDecoder, DecodesAcrossChunksWithoutKeepingTheirBuffers) {
  Header h = netwriter::modernHeader();
  Frame exports;
  exports.time = 0.5f;
  // Indexes 1 and 2 come in two entries apiece; the second brings another field without repeating
  // the path, so both must end up in one group.
  exports.groups = {
      {.index = 1,
       .path = kPawnClassPhoebe,
       .numExports = 2,
       .field = netwriter::FieldExport{0, "ReplicatedMovement"}},
      {.index = 1, .field = netwriter::FieldExport{1, "PlayerState"}},
      {.index = 2,
       .path = kStatePath,
       .numExports = 2,
       .field = netwriter::FieldExport{0, "PlayerNamePrivate"}},
      {.index = 2, .field = netwriter::FieldExport{1, "bIsABot"}},
  };
  exports.guids = {{.guid = 20,
                    .path = "BP_PlayerPawn_Athena_Phoebe_C",
                    .outer = 18,
                    .outerPath = "/Game/Athena/AI/Phoebe/BP_PlayerPawn_Athena_Phoebe"},
                   {.guid = 22, .path = kStatePath}};
  exports.externals = {{.guid = 9, .payload = netwriter::ownerBlob(1, {0, 0, 90000}, {}, {})}};

  Frame actors;
  actors.time = 10;
  // Channel 3 opens actor 100 with a move and player state 50, which channel 4 opens as an actor
  // of its own.
  actors.packets = {
      openPacket(3, 100, 20,
                 Properties().add(0, move(1, 500)).add(1, netwriter::packedPayload(50))),
      openPacket(
          4, 50, 22,
          Properties().add(0, netwriter::stringPayload("Bot7")).add(1, BitWriter().bit(true))),
      // A pawn without samples is no pawn track.
      openPacket(5, 104, 20, Properties().add(1, netwriter::packedPayload(52))),
  };
  // GUID 9 has a record in both chunks, two in all against one for GUID 11, so it is the owner.
  actors.externals = {{.guid = 9, .payload = netwriter::ownerBlob(1, {10, 0, 80000}, {}, {})},
                      {.guid = 11, .payload = netwriter::ownerBlob(1, {5, 5, 5}, {}, {})}};
  Frame later;
  later.time = 11;
  later.packets = {updatePacket(3, Properties().add(0, move(2, 400)))};

  StreamDecoder s(h);
  {
    auto first = netwriter::demoFrames(h, {exports});
    s.AddChunk(Bytes(first.data(), first.size()));
  }  // freed: address sanitizer would see any later use
  {
    auto second = netwriter::demoFrames(h, {actors, later});
    s.AddChunk(Bytes(second.data(), second.size()));
  }
  EXPECT_EQ(s.chunks(), 2);
  EXPECT_TRUE(s.frameStats().Errors.empty());
  EXPECT_EQ(s.frameStats().Frames, 3);
  EXPECT_TRUE(s.frameStats().External.empty());  // used up chunk by chunk
  // Three opening packets and one update, with one bunch in each.
  EXPECT_EQ(s.bunchStats().Bunches, 4);

  OwnerTrackResult owner = s.OwnerTrack();
  EXPECT_EQ(owner.GUID, 9u);
  ASSERT_EQ(owner.Samples.size(), 2u);
  EXPECT_EQ(owner.Samples[0].Location.Z, 90000);
  EXPECT_EQ(owner.Samples[1].TimeSeconds, 10.0f);

  auto pawns = s.Pawns();
  ASSERT_EQ(pawns.size(), 1u);
  EXPECT_EQ(pawns[0].ActorGUID, 100u);
  EXPECT_EQ(pawns[0].Group, kPawnClassPhoebe);
  EXPECT_EQ(pawns[0].PlayerState, 50u);
  EXPECT_EQ(pawns[0].Name, "Bot7");
  EXPECT_EQ(pawns[0].IsBot, true);
  ASSERT_EQ(pawns[0].Samples.size(), 2u);
  // This sample came from the update on channel 3, so it must carry that frame's time, 11, and not
  // the 10 of the opening.
  EXPECT_EQ(pawns[0].Samples[1].Location.Z, 400);
  EXPECT_EQ(pawns[0].Samples[1].TimeSeconds, 11.0f);

  auto states = s.PlayerStates();
  // Actor 104 names state 52, but no such actor was opened, so 50 stands alone.
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].GUID, 50u);
  EXPECT_EQ(states[0].Name, "Bot7");

  // Without the actor pass only the owner track is collected.
  StreamDecoder routeOnly(h, {.KeepExternal = true, .ActorPass = false});
  // Both frames travel in one chunk this time; the owner's two records must still be found.
  auto first = netwriter::demoFrames(h, {exports, actors});
  routeOnly.AddChunk(Bytes(first.data(), first.size()));
  EXPECT_EQ(routeOnly.decoder(), nullptr);
  EXPECT_TRUE(routeOnly.Pawns().empty());
  EXPECT_EQ(routeOnly.OwnerTrack().Samples.size(), 2u);
  EXPECT_EQ(routeOnly.bunchStats().Bunches, 0);
}

}  // namespace
}  // namespace netstream
