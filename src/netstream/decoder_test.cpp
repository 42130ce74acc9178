/*
 * Exercises the decoder on streams that the netwriter helpers encode, from whole packets down to
 * single property lists and values. Fixture ties a header, a GUID cache with two known layouts and
 * a Decoder together; its open and update calls build a bunch, wrap it in a packet and pass it
 * through Run. The partial-bunch tests skip the packet level and hand cut-up payloads to
 * ProcessBunch, while the property tests call readProperties or the serializers directly. Results
 * are read from the decoder's public maps, samples and counters, which add up over a fixture's
 * life, so the table-driven tests that use a decoder build a new one for each case.
 */
#include "netstream/decoder.h"

#include <cmath>

#include <gtest/gtest.h>

#include "netwriter/netwriter.h"

namespace netstream {
namespace {

using netwriter::BitWriter;
using netwriter::BunchFields;
using netwriter::Properties;

constexpr const char* kStatePath = "/Game/Athena/PlayerStateAthena.PlayerStateAthena_C";
constexpr uint32_t kPawnArchetype = 20, stateArchetype = 22;

// A decoder whose cache knows a pawn layout and a player state layout.
struct Fixture {
  explicit Fixture(Header header = netwriter::modernHeader()) : h(header), d(h, cache) {
    auto* pawn = cache.addGroup(kPawnClassAthena, 1, 8);
    for (auto [handle, name] : std::vector<std::pair<uint32_t, std::string>>{
             {0, "ReplicatedMovement"}, {1, "PlayerState"}, {2, "Health"}}) {
      // The handle stored here is zero-based. On the wire a property is written as handle + 1,
      // because 0 ends the list.
      pawn->Fields.push_back({handle, 0, name, propKindOf(name), 0});
    }
    auto* state = cache.addGroup(kStatePath, 2, 3);
    for (auto [handle, name] : std::vector<std::pair<uint32_t, std::string>>{
             {0, "UniqueId"}, {1, "PlayerNamePrivate"}, {2, "bIsABot"}}) {
      state->Fields.push_back({handle, 0, name, propKindOf(name), 0});
    }
    // An archetype GUID leads to a layout through its path: GroupFor can find the pawn group for
    // GUID 20 because this path equals the group's.
    cache.setPath(kPawnArchetype, kPawnClassAthena, 0);
    cache.setPath(stateArchetype, kStatePath, 0);
  }
  int32_t ver() const { return h.engineVersion(); }
  // Wraps the bunch in a packet of its own. The bytes live only until this returns, so whatever
  // the decoder keeps from them has to be a copy.
  void send(const BunchFields& b, float time = 1) {
    BitWriter pk;
    netwriter::bunch(pk, ver(), b);
    auto bytes = pk.packet();
    d.Run({Packet{time, Bytes(bytes.data(), bytes.size())}}, stats);
  }
  // Opens channel ch for an actor and replicates props in its first bunch.
  void open(uint32_t ch, uint32_t actor, uint32_t archetype, const Properties& props,
            float time = 1) {
    // An open or reliable bunch carries a channel name on this wire version, which is where the
    // "Actor" count in ChannelNames comes from.
    BunchFields b{.ch = ch, .open = true, .reliable = true};
    netwriter::actorHeader(b.payload, actor, archetype, ver());
    netwriter::actorBlock(b.payload, props.bits());
    send(b, time);
  }
  // The bunch is neither open nor reliable and holds no actor header, so it decodes only if the
  // channel is already open; otherwise it adds to NoOpenChannel.
  void update(uint32_t ch, const Properties& props, float time = 1, bool close = false) {
    BunchFields b{.ch = ch, .close = close};
    netwriter::actorBlock(b.payload, props.bits());
    send(b, time);
  }
  // The velocity is the same for every movement. The default yaw of 90 is exactly 64/256 of a
  // turn, so it survives a one-byte rotation and tests can compare it with ==.
  BitWriter move(const Vec3& loc, double yaw = 90) {
    return netwriter::repMovement(ver(), loc, yaw, {10, 20, -30}, false);
  }

  // The order of these members matters: d is built from h and cache, and keeps a pointer to cache,
  // so both must be constructed before it and cache must outlive it. For the same reason a Fixture
  // must not be copied.
  Header h;
  GuidCache cache;
  Decoder d;
  BunchStats stats;
};

// Samples come back in order across block boundaries, while and after the front is taken.
TEST(SampleLog, KeepsOrderAcrossBlocksWhileTakenFromTheFront) {
  SampleLog log;
  // Two full blocks and seven samples more, so that both block boundaries are crossed.
  const size_t n = 2 * SampleLog::kBlockSize + 7;
  for (size_t i = 0; i < n; ++i) log.push_back({.TimeSeconds = float(i), .ActorGUID = uint32_t(i)});
  ASSERT_EQ(log.size(), n);
  EXPECT_EQ(log[SampleLog::kBlockSize].ActorGUID, SampleLog::kBlockSize);
  // Takes the whole first block and three samples of the second, leaving kBlockSize + 4.
  for (size_t taken = 0; taken < SampleLog::kBlockSize + 3; ++taken) {
    ASSERT_EQ(log.front().ActorGUID, taken);
    log.pop_front();
  }
  EXPECT_EQ(log.size(), n - SampleLog::kBlockSize - 3);
  // Indices count from the current front, not from the first sample ever pushed.
  EXPECT_EQ(log[0].ActorGUID, SampleLog::kBlockSize + 3);
  EXPECT_EQ(log[log.size() - 1].ActorGUID, n - 1);
  // The GUID n continues the sequence, so the loop below can expect kBlockSize + 3 + i throughout,
  // across the samples pushed before and after the removals.
  log.push_back({.ActorGUID = uint32_t(n)});
  std::vector<uint32_t> seen;
  log.forEach([&](const Sample& s) { seen.push_back(s.ActorGUID); });
  ASSERT_EQ(seen.size(), log.size());
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], SampleLog::kBlockSize + 3 + i);
  while (!log.empty()) log.pop_front();
  // A log that has been emptied must start again cleanly: the new sample is the front, with
  // nothing left over from before.
  log.push_back({.ActorGUID = 5});
  EXPECT_EQ(log.front().ActorGUID, 5u);
}

TEST(Decoder, ActorChannelsPawnsAndPlayerStates) {
  Fixture f;
  // Actor GUIDs 100 and 50 are even and not zero, which makes them dynamic: their headers carry an
  // archetype, and the layout comes from it. The PlayerState property names actor 50 before that
  // actor's channel opens, as the link is only stored, not looked up.
  f.open(3, 100, kPawnArchetype,
         Properties().add(0, f.move({100, 200, 300})).add(1, netwriter::packedPayload(50)), 1);
  // Handle 2 is a property that the decoder counts but does not decode. It comes first so that the
  // movement behind it is found only if exactly its 8 bits are skipped.
  f.update(3, Properties().add(2, BitWriter().u8(7)).add(0, f.move({150, 250, 350}, 180)), 2);
  // Sixteen bytes become 32 hex digits, the one length that is stored as an account; an id of
  // another length goes to NetIdSamples.
  std::vector<uint8_t> id(16);
  for (int i = 0; i < 16; ++i) id[i] = uint8_t(0xA0 + i);
  f.open(4, 50, stateArchetype,
         Properties()
             .add(0, netwriter::uniqueId(id))
             .add(1, netwriter::stringPayload("Alice"))
             .add(2, BitWriter().bit(true)));

  const Decoder& d = f.d;
  ASSERT_EQ(d.Samples.size(), 2u);
  EXPECT_EQ(d.Samples[0].ActorGUID, 100u);
  EXPECT_EQ(d.Samples[0].ChIndex, 3u);
  EXPECT_EQ(d.Samples[0].TimeSeconds, 1.0f);
  EXPECT_EQ(d.Samples[0].Location, (Vec3{100, 200, 300}));
  EXPECT_EQ(d.Samples[0].Velocity, (Vec3{10, 20, -30}));
  EXPECT_EQ(d.Samples[0].Rotation.Yaw, 90);
  EXPECT_EQ(d.Samples[1].Location, (Vec3{150, 250, 350}));
  EXPECT_EQ(d.Samples[1].Rotation.Yaw, 180);
  EXPECT_EQ(d.Samples[1].TimeSeconds, 2.0f);
  EXPECT_EQ(d.PawnState.at(100), 50u);
  EXPECT_EQ(d.StateAccount.at(50), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  EXPECT_EQ(d.StateName.at(50), "Alice");
  EXPECT_TRUE(d.StateIsBot.at(50));
  EXPECT_EQ(d.Stats.ChannelsOpened, 2);
  EXPECT_EQ(d.Stats.ContentBlocks, 3);
  // Two properties in each of the pawn's bunches and three in the player state's: 2 + 2 + 3.
  EXPECT_EQ(d.Stats.PropertiesRead, 7);
  EXPECT_EQ(d.Stats.RepMovements, 2);
  EXPECT_EQ(d.ChannelNames, (std::map<std::string, int64_t>{{"Actor", 2}}));
  EXPECT_EQ(d.ActorOpens.at(100), 1);  // the second bunch did not read a header again
  EXPECT_EQ(d.GroupActors(), (std::map<std::string, std::set<uint32_t>>{{kPawnClassAthena, {100}},
                                                                        {kStatePath, {50}}}));
  EXPECT_EQ(d.actorsOfGroupsContaining("PlayerPawn"), std::set<uint32_t>{100});
  // Only layouts with movement samples are listed, so the player state layout is absent although
  // its actor resolved.
  EXPECT_EQ(d.GroupsResolved(), (std::map<std::string, int64_t>{{kPawnClassAthena, 2}}));
  EXPECT_EQ(d.PropNames().at(std::string(kPawnClassAthena) + " | ReplicatedMovement"), 2);

  // A closing bunch removes the channel; a bunch after it without the open bit is dropped.
  f.update(3, Properties().add(0, f.move({1, 1, 1})), 3, true);
  EXPECT_FALSE(d.channels().contains(3));
  f.update(3, Properties().add(0, f.move({2, 2, 2})), 4);
  EXPECT_EQ(d.Stats.NoOpenChannel, 1);
  // The closing bunch still delivers its own movement, since its content is read before the
  // channel is erased. That makes three samples; the bunch after it adds none.
  EXPECT_EQ(d.Samples.size(), 3u);
}

// Splits bits [start, start+n) of w into a new writer.
BitWriter slice(const BitWriter& w, size_t start, size_t n) {
  // Bits are numbered from the lowest bit of each byte: bit 26 is bit 2 of byte 3. The range must
  // lie within w, as nothing here checks it.
  BitWriter out;
  for (size_t i = start; i < start + n; ++i) out.bit((w.data()[i >> 3] >> (i & 7)) & 1);
  return out;
}

// Builds a piece as ProcessBunch sees it after the packet level, with its payload in its own
// buffer (InSource stays false). Pieces are not const, because ProcessBunch may replace the bunch
// it is given with the merged one.
Bunch piece(uint32_t ch, bool initial, bool final, const BitWriter& bits, float time,
            bool open = false, bool close = false) {
  Bunch b;
  b.ChIndex = ch;
  b.Open = open;
  b.Close = close;
  b.Partial = true;
  b.PartialInitial = initial;
  b.PartialFinal = final;
  b.Payload = bits.data();
  b.NumBits = bits.numBits();
  b.TimeSeconds = time;
  // Readers over the payload take their version from here; a merged bunch keeps the version of its
  // first piece.
  b.EngineNetworkVersion = 32;
  return b;
}

TEST(Decoder, PartialBunchesMergeWithTheFinalPiecesTimeAndClose) {
  Fixture f;
  BitWriter whole;
  netwriter::actorHeader(whole, 100, kPawnArchetype, f.ver());
  netwriter::actorBlock(whole, Properties().add(0, f.move({5, 6, 7})).bits());
  // Leaves at least two bits for the final piece after the 8 + 16 bits of the others.
  ASSERT_GT(whole.numBits(), 24u + 1);
  // Pieces before the final one must be whole bytes, hence 8 and 16 bits; the last may have any
  // length. Open comes from the first piece, while the time and Close come from the last, so each
  // is set on just one piece or differs between them.
  Bunch a = piece(3, true, false, slice(whole, 0, 8), 1, true);
  Bunch b = piece(3, false, false, slice(whole, 8, 16), 2);
  Bunch c = piece(3, false, true, slice(whole, 24, whole.numBits() - 24), 3, false, true);
  f.d.ProcessBunch(a);
  f.d.ProcessBunch(b);
  // Nothing is decoded from a piece alone, even though the first one has the open bit.
  EXPECT_TRUE(f.d.Samples.empty());
  f.d.ProcessBunch(c);
  EXPECT_EQ(f.d.Stats.PartialsMerged, 1);
  ASSERT_EQ(f.d.Samples.size(), 1u);
  EXPECT_EQ(f.d.Samples[0].TimeSeconds, 3.0f);
  EXPECT_EQ(f.d.Samples[0].Location, (Vec3{5, 6, 7}));
  EXPECT_FALSE(f.d.channels().contains(3));  // closed by the final piece
  EXPECT_EQ(f.d.pendingPartials(), 0u);
}

// Every piece of a partial bunch carries the must-be-mapped flag of the whole bunch, but only
// the reassembled payload starts with the list; reading a list from each piece would lose them.
TEST(Decoder, PartialBunchGUIDListsAreReadAfterReassembly) {
  Fixture f;
  BitWriter whole;
  // One GUID in the list: a 16-bit count, then 20 packed into one byte, 24 bits in all. The cut at
  // 32 therefore leaves the first piece with the list and the first 8 bits of the actor header.
  whole.u16(1).intPacked(kPawnArchetype);
  netwriter::actorHeader(whole, 100, kPawnArchetype, f.ver());
  netwriter::actorBlock(whole, Properties().add(0, f.move({5, 6, 7})).bits());
  const size_t cut = 32;  // the second piece starts with bits that are no GUID list
  Bunch a = piece(3, true, false, slice(whole, 0, cut), 1, true);
  Bunch c = piece(3, false, true, slice(whole, cut, whole.numBits() - cut), 2);
  a.HasMustBeMappedGUID = c.HasMustBeMappedGUID = true;
  f.d.ProcessBunch(a);
  f.d.ProcessBunch(c);
  EXPECT_EQ(f.d.Stats.PrologueFailures, 0);
  // One list for the whole bunch. The prologue runs once, on the merged payload, whose flags are
  // those of the first piece.
  EXPECT_EQ(f.d.Stats.MustBeMappedRead, 1);
  EXPECT_EQ(f.d.Stats.PartialsMerged, 1);
  ASSERT_EQ(f.d.Samples.size(), 1u);
  EXPECT_EQ(f.d.Samples[0].Location, (Vec3{5, 6, 7}));
}

// A reassembled bunch whose GUID list does not read opens nothing: the channel's next bunch is
// not taken for its actor header, and the actor's real opening bunch still opens it.
TEST(Decoder, PartialBunchWithBrokenGUIDListOpensNoChannel) {
  Fixture f;
  BitWriter broken;
  broken.u16(500).intPacked(1);  // claims 500 GUIDs, holds one
  // The first piece holds just the 16-bit count and the second the single GUID, so the merge
  // succeeds and it is the list that runs out, at its second entry.
  Bunch a = piece(3, true, false, slice(broken, 0, 16), 1, true);
  Bunch c = piece(3, false, true, slice(broken, 16, broken.numBits() - 16), 2);
  a.HasMustBeMappedGUID = c.HasMustBeMappedGUID = true;
  f.d.ProcessBunch(a);
  f.d.ProcessBunch(c);
  EXPECT_EQ(f.d.Stats.PartialsMerged, 1);
  EXPECT_EQ(f.d.Stats.PrologueFailures, 1);
  EXPECT_FALSE(f.d.channels().contains(3));
  // The prologue fails before the channel lookup, so the open bit of the first piece has no
  // effect.
  EXPECT_EQ(f.d.Stats.ChannelsOpened, 0);

  f.update(3, Properties().add(0, f.move({1, 2, 3})));  // not an open: dropped
  EXPECT_EQ(f.d.Stats.NoOpenChannel, 1);
  f.open(3, 100, kPawnArchetype, Properties().add(0, f.move({5, 6, 7})));
  ASSERT_EQ(f.d.Samples.size(), 1u);
  EXPECT_EQ(f.d.Samples[0].ActorGUID, 100u);
  EXPECT_EQ(f.d.Samples[0].Location, (Vec3{5, 6, 7}));
}

TEST(Decoder, BrokenPartialSequences) {
  // The contents do not matter, only the lengths: no case completes a merge, so these bits are
  // never decoded.
  BitWriter eight, thirteen;
  eight.u8(0x11);
  thirteen.bits(0x1FFF, 13);
  struct Case {
    std::string name;
    std::vector<Bunch> pieces;
    int64_t dropped, abandoned;
  };
  // A continuation without a pending partial is dropped. A 13-bit piece that is not final abandons
  // the pending partial, which leaves the final piece without one, so it is dropped as well: one
  // of each. A second initial piece abandons the first and stays pending itself.
  std::vector<Case> cases = {
      {"continuation first", {piece(3, false, false, eight, 1, true)}, 1, 0},
      {"13-bit middle piece",
       {piece(3, true, false, eight, 1, true), piece(3, false, false, thirteen, 2),
        piece(3, false, true, eight, 3)},
       1,
       1},
      {"second initial",
       {piece(3, true, false, eight, 1, true), piece(3, true, false, eight, 2)},
       0,
       1},
  };
  // 2048 bytes are 16384 bits, and 32 such pieces come to 524288, exactly kMaxPartialBits. The
  // limit is inclusive, so only the 8 bits added for the next case exceed it.
  BitWriter max;
  for (int i = 0; i < 2048; ++i) max.u8(0);
  std::vector<Bunch> big = {piece(3, true, false, max, 1, true)};
  for (int i = 1; i < 32; ++i) big.push_back(piece(3, false, false, max, 1));
  cases.push_back({"at the limit", big, 0, 0});
  // The case above holds its own copy of the pieces, so extending big does not change it.
  big.push_back(piece(3, false, false, eight, 1));
  cases.push_back({"past the limit", big, 0, 1});
  for (auto& c : cases) {
    Fixture f;
    for (Bunch& b : c.pieces) f.d.ProcessBunch(b);
    EXPECT_EQ(f.d.Stats.PartialsDropped, c.dropped) << c.name;
    EXPECT_EQ(f.d.Stats.PartialsAbandoned, c.abandoned) << c.name;
    EXPECT_EQ(f.d.Stats.PartialsMerged, 0) << c.name;
  }
}

TEST(Decoder, PrologueExportsAndMustBeMappedGUIDs) {
  Fixture f;
  // The archetype is exported by the opening bunch itself, before the actor header.
  BunchFields b{
      .ch = 5, .open = true, .reliable = true, .pkgMapExport = true, .mustBeMapped = true};
  // The export list has to come before the must-be-mapped list, the order in which the prologue
  // reads them. It gives GUID 30 a name and the outer GUID 28.
  b.payload.bit(false).u32(1);
  netwriter::netGUIDBits(b.payload, 30, "PlayerPawn_Athena_C", 28,
                         "/Game/Athena/PlayerPawn_Athena");
  // Two GUIDs, as the count says. The prologue reads past them without storing them; were one left
  // unread, the actor header would start at the wrong bit.
  b.payload.u16(2).intPacked(30).intPacked(28);
  netwriter::actorHeader(b.payload, 102, 30, f.ver());
  netwriter::actorBlock(b.payload, Properties().add(0, f.move({1, 2, 3})).bits());
  f.send(b);
  EXPECT_EQ(f.d.Stats.MustBeMappedRead, 1);
  EXPECT_EQ(f.cache.fullPath(30), "/Game/Athena/PlayerPawn_Athena.PlayerPawn_Athena_C");
  EXPECT_EQ(f.d.actorsOfGroupsContaining("PlayerPawn"), std::set<uint32_t>{102});
  EXPECT_EQ(f.d.Samples.size(), 1u);

  // A must-be-mapped list that runs out fails the bunch before any channel is opened.
  BunchFields bad{.ch = 6, .open = true, .reliable = true, .mustBeMapped = true};
  // Claims 40 GUIDs and holds one, so the reader fails within the list.
  bad.payload.u16(40).intPacked(1);
  f.send(bad);
  EXPECT_EQ(f.d.Stats.PrologueFailures, 1);
  EXPECT_FALSE(f.d.channels().contains(6));
}

TEST(Decoder, UnresolvedLayoutsSayWhy) {
  struct Case {
    uint32_t actor, archetype;
    std::string want;
  };
  // In order: the archetype has a path but no layout, so the path itself is the reason; only the
  // actor has a path, joined with its outer's; neither has one; and the odd GUID 51 marks a static
  // actor, whose header holds no archetype.
  for (const Case& c : std::vector<Case>{
           {40, 42, "/Game/NoLayout.NoLayout"},
           {44, 46, "(archetype unknown, actor path Level.Thing_1)"},
           {48, 50, "(archetype guid set but never exported)"},
           {51, 0, "(archetype guid 0: static actor or spawn header not read)"},
       }) {
    Fixture f;
    f.cache.setPath(42, "/Game/NoLayout.NoLayout", 0);
    f.cache.setPath(44, "Thing_1", 6);
    f.cache.setPath(6, "Level", 0);
    f.open(9, c.actor, c.archetype, Properties().add(0, BitWriter().u8(1)));
    EXPECT_EQ(f.d.Stats.UnresolvedPaths, (std::map<std::string, int64_t>{{c.want, 1}})) << c.want;
    // The block is counted and stepped over by its length even when there is no layout to read it
    // with.
    EXPECT_EQ(f.d.Stats.ContentBlocks, 1) << c.want;
    EXPECT_EQ(f.d.Stats.PropertiesRead, 0) << c.want;  // no layout: properties skipped
    EXPECT_EQ(f.d.ActorOpens.at(c.actor), 1) << c.want;
  }
}

TEST(Decoder, SubObjectBlocksUseTheirClassLayout) {
  Fixture f;
  BunchFields b{.ch = 8, .open = true, .reliable = true};
  netwriter::actorHeader(b.payload, 100, kPawnArchetype, f.ver());
  // Handle 1 is the player name in the state layout but PlayerState in the pawn's, so the name can
  // only arrive if the sub-object's class picks the layout.
  BitWriter props = Properties().add(1, netwriter::stringPayload("Bob")).bits();
  // hasRepLayout, not the actor: sub-object GUID, not stably named, no destroy info, the class
  // GUID, "outer is the actor" bit, then the payload.
  b.payload.bit(true).bit(false).intPacked(200).bit(false).bit(false).intPacked(stateArchetype);
  // The length counts bits, not bytes, and the reader for the block is cut to it.
  b.payload.bit(true).intPacked(uint32_t(props.numBits())).append(props);
  f.send(b);
  // A sub-object's properties are filed under the channel's actor, 100, not under the sub-object's
  // GUID 200.
  EXPECT_EQ(f.d.StateName.at(100), "Bob");
  EXPECT_EQ(f.d.Stats.ContentBlocks, 1);
}

TEST(ReadProperties, ListWalkRules) {
  struct Case {
    std::string name;
    BitWriter list;
    bool named;
  };
  BitWriter name = netwriter::stringPayload("Carol");
  // Writes the single bit that the walk reads ahead of the list, then the entries with no closing
  // 0: reaching the end of the bits also ends a list.
  auto raw = [](auto&& build) {
    BitWriter w;
    w.bit(false);
    build(w);
    return w;
  };
  // Handles here are the written ones, one above the field's: 2 is the player name.
  std::vector<Case> cases = {
      {"plain",
       raw([&](BitWriter& w) { w.intPacked(2).intPacked(uint32_t(name.numBits())).append(name); }),
       true},
      {"handle 0 ends", raw([&](BitWriter& w) {
         // A complete name entry follows the 0, to show that it is not read.
         w.intPacked(0).intPacked(2).intPacked(uint32_t(name.numBits())).append(name);
       }),
       false},
      {"handle past the layout ends", raw([&](BitWriter& w) {
         // Written handle 9 means field 8, the first beyond the 8 slots. It ends the walk although
         // its length and payload are well formed, so the name behind it is lost.
         w.intPacked(9)
             .intPacked(8)
             .u8(0)
             .intPacked(2)
             .intPacked(uint32_t(name.numBits()))
             .append(name);
       }),
       false},
      {"zero length is skipped", raw([&](BitWriter& w) {
         // An entry of length 0 has no payload, so the next handle follows at once.
         w.intPacked(1).intPacked(0).intPacked(2).intPacked(uint32_t(name.numBits())).append(name);
       }),
       true},
      {"empty slot is skipped", raw([&](BitWriter& w) {
         // Written handle 5 is slot 4, inside the layout but without a field. Its 12 bits are
         // skipped by length, and the walk goes on.
         w.intPacked(5)
             .intPacked(12)
             .bits(0xABC, 12)
             .intPacked(2)
             .intPacked(uint32_t(name.numBits()))
             .append(name);
       }),
       true},
      {"payload past the block ends",
       raw([&](BitWriter& w) { w.intPacked(2).intPacked(500).append(name); }), false},
  };
  for (const Case& c : cases) {
    Fixture f;
    NetFieldExportGroup* g = f.cache.mutableGroup(kStatePath);
    g->NumExports = 8;  // slot 4 stays empty
    Channel ch{.Index = 1, .ActorGUID = 60, .Group = g, .HeaderRead = true};
    // The reader gets the exact bit count, so that the padding in the last byte is not taken for
    // another handle.
    BitReader r(Bytes(c.list.data().data(), c.list.data().size()), c.list.numBits());
    f.d.readProperties(r, ch, *g, 1);
    EXPECT_EQ(f.d.StateName.contains(60), c.named) << c.name;
  }
}

TEST(ReadProperties, MovementMustBeDecodableAndConsumedExactly) {
  struct Case {
    std::string name;
    uint32_t engine, changelist;
    const char* path;
    bool shortWritten, trailingBit;
    bool sample;
  };
  // The movement is always written in the version 32 form; what varies is how it is read. Two-byte
  // rotation is expected only when the header reports build 4.1 and the path is in pawnGroups, so
  // the last case reads single bytes where two were written.
  for (const Case& c : std::vector<Case>{
           {"byte rotation", 32, 25784668, kPawnClassAthena, false, false, true},
           {"trailing bit", 32, 25784668, kPawnClassAthena, false, true, false},
           {"no packed vectors below 23", 22, 25784668, kPawnClassAthena, false, false, false},
           {"short rotation for pawns on build 4.1+", 32, Build41Changelist, kPawnClassPhoebe, true,
            false, true},
           {"byte rotation elsewhere on build 4.1+", 32, Build41Changelist, kStatePath, true, false,
            false},
       }) {
    Header h = netwriter::modernHeader();
    h.EngineNetworkVersion = c.engine;
    h.Changelist = c.changelist;
    Fixture f(h);
    NetFieldExportGroup* g = f.cache.mutableGroup(c.path);
    // The fixture has no layout for kPawnClassPhoebe, so that case adds its own.
    if (g == nullptr) g = f.cache.addGroup(c.path, 9, 1);
    g->Fields = {{0, 0, "ReplicatedMovement", PropKind::ReplicatedMovement, 0}};
    if (g->NumExports == 0) g->NumExports = 1;
    BitWriter m =
        netwriter::repMovement(32, {-123456.78, 9876.54, 1500}, 45, {0, 0, -900}, c.shortWritten);
    // The movement itself still decodes, but one bit is left over, and a sample is taken only when
    // the payload is used up.
    if (c.trailingBit) m.bit(false);
    BitWriter list = Properties().add(0, m).bits();
    Channel ch{.Index = 2, .ActorGUID = 70, .Group = g, .HeaderRead = true};
    BitReader r(Bytes(list.data().data(), list.data().size()), list.numBits());
    f.d.readProperties(r, ch, *g, 1);
    EXPECT_EQ(f.d.Samples.size(), c.sample ? 1u : 0u) << c.name;
    EXPECT_EQ(f.d.Stats.DecodeFailures, c.sample ? 0 : 1) << c.name;
    if (c.sample) {
      EXPECT_NEAR(f.d.Samples[0].Location.X, -123456.78, 1e-6) << c.name;
      // 45 degrees is 32/256 of a turn, exact in either rotation width.
      EXPECT_EQ(f.d.Samples[0].Rotation.Yaw, 45) << c.name;
    }
  }
}

TEST(SerializePropertyNetId, Forms) {
  struct Case {
    BitWriter w;
    std::string want;
  };
  // Ids stored as text come back unchanged and ids stored as bytes come back as lower-case hex in
  // wire order: u16 writes 0xBEEF low byte first, hence "efbe". In the last entry the size says 16
  // bytes but only one follows, and the result is empty.
  std::vector<Case> cases = {
      {BitWriter().u8(0x03), ""},
      {BitWriter().u8(0x01), "NULL"},
      {BitWriter().u8(0x08).fstring("steam:123"), "steam:123"},
      {BitWriter().u8(0xF8).fstring("None"), ""},
      {BitWriter().u8(0xF8).fstring("Custom").fstring("custom-id"), "custom-id"},
      {BitWriter().u8(0xF9).fstring("Custom").u8(2).u16(0xBEEF), "efbe"},
      {netwriter::uniqueId({0xDE, 0xAD, 0xBE, 0xEF}), "deadbeef"},
      {BitWriter().u8(0x29).u8(16).u8(1), ""},  // encoded, cut short
  };
  for (const Case& c : cases) {
    BitReader r(Bytes(c.w.data().data(), c.w.data().size()), c.w.numBits());
    EXPECT_EQ(SerializePropertyNetId(r), c.want);
  }
}

TEST(SerializeRepMovement, LayoutByEngineVersion) {
  // Physics with angular velocity, server frame and handle, acceleration: every optional part.
  for (int32_t v : {20, 22, 24, 25, 26, 32, 35}) {
    BitWriter w;
    w.bit(false).bit(true);
    // The server frame and handle flags exist from version 25 on, but not in 26. Versions 20, 22,
    // 24 and 26 must therefore go straight from the first two flags to the location.
    bool serverBits = v >= 25 && v != 26;
    if (serverBits) w.bit(true).bit(true);
    netwriter::levelVector(w, v, {100, 200, 300}, 100);
    // Only the pitch is present: 64/256 of a turn is the 90 degrees expected below. The two false
    // bits leave out the other angles.
    w.bit(true).u8(64).bit(false).bit(false);
    netwriter::levelVector(w, v, {1, 2, 3}, 1);
    netwriter::levelVector(w, v, {9, 9, 9}, 1);  // angular velocity
    if (serverBits) w.intPacked(77).intPacked(88);
    if (v >= 35) {
      w.bit(true);
      netwriter::quantizedVector(w, {4, 4, 4}, 1);
    }
    BitReader r(Bytes(w.data().data(), w.data().size()), w.numBits());
    RepMovement m = SerializeRepMovement(r, v, false);
    EXPECT_TRUE(m.Valid) << v;
    EXPECT_TRUE(m.RepPhysics) << v;
    // Ending exactly at the last bit shows that each optional part was read at its full width,
    // even those whose values are not compared.
    EXPECT_TRUE(r.AtEnd()) << v;
    EXPECT_EQ(m.Location, (Vec3{100, 200, 300})) << v;
    EXPECT_EQ(m.LinearVelocity, (Vec3{1, 2, 3})) << v;
    EXPECT_EQ(m.Rotation.Pitch, 90) << v;
  }
}

TEST(SerializeRepMovement, ServerFrameAndHandleOfEveryWidthAndCut) {
  // The trailing packed integers, alone or together, one to five bytes each: read whole they end
  // the movement exactly; any cut makes it invalid.
  for (auto [frame, handle] : {std::pair{true, false}, {false, true}, {true, true}}) {
    // The widths come from 7 value bits per byte: 77 takes one byte, 2^20 takes three and
    // 0xFFFFFFFF five.
    for (uint32_t first : {77u, 1u << 20, 0xFFFFFFFFu}) {
      for (uint32_t second : {0u, 1u << 14, 0xFFFFFFFFu}) {
        BitWriter w;
        // Both server flags are written even when false, because version 32 always has them; only
        // the values at the end are optional.
        w.bit(false).bit(false).bit(frame).bit(handle);
        netwriter::levelVector(w, 32, {100, 200, 300}, 100);
        w.bit(false).bit(false).bit(false);
        netwriter::levelVector(w, 32, {1, 2, 3}, 1);
        if (frame) w.intPacked(first);
        // When the handle stands alone it takes the values of the outer loop, so it too is tried
        // at each of those widths.
        if (handle) w.intPacked(frame ? second : first);
        const std::string at = std::to_string(frame) + std::to_string(handle) + " " +
                               std::to_string(first) + " " + std::to_string(second);
        // Tries each possible cut, from no bits at all to the whole movement. The bytes past n are
        // still in the buffer, so the reader has to stop at its bit limit rather than at the end
        // of the memory.
        for (size_t n = 0; n <= w.numBits(); ++n) {
          BitReader r(Bytes(w.data().data(), w.data().size()), n);
          RepMovement m = SerializeRepMovement(r, 32, false);
          EXPECT_EQ(m.Valid, n == w.numBits()) << at << " bits " << n;
          if (n == w.numBits()) {
            EXPECT_TRUE(r.AtEnd()) << at;
            EXPECT_EQ(m.Location, (Vec3{100, 200, 300})) << at;
            EXPECT_EQ(m.LinearVelocity, (Vec3{1, 2, 3})) << at;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace netstream
