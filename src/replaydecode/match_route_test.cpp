// A whole synthetic match through the real loader and the stand-in codec: encrypted replay-data
// chunks → decompress → demo frames → packets → bunches → properties → route → owner → landing →
// mode → names.
#include <cmath>

#include <gtest/gtest.h>

#include "fakecodec.h"
#include "netstream/decoder.h"
#include "netwriter/netwriter.h"
#include "replay/walk.h"
#include "replaydecode/decode.h"
#include "replaydecode/route.h"
#include "replaywriter.h"

namespace replaydecode {
namespace {

using netstream::Vec3;
using netwriter::BitWriter;
using netwriter::Frame;
using netwriter::Properties;

constexpr const char* kOwner = "0badc0de0badc0de0badc0de0badc0de";
constexpr const char* kAlpha = "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1";
constexpr const char* kBot = "b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0";
constexpr const char* kFar1 = "c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1";
constexpr const char* kFar2 = "d2d2d2d2d2d2d2d2d2d2d2d2d2d2d2d2";
constexpr const char* kStatePath = "/Game/Athena/PlayerStateAthena.PlayerStateAthena_C";
constexpr int32_t kEngine = 32;
constexpr float kStep = 0.5f, kEnd = 120;

// The owner: on the bus until 10 s at 1000 m, a straight drop to 10 m by 40 s, then on foot.
Vec3 ownerAt(double t) {
  if (t < 10) return {-50000 + 2000 * t, 0, 100000};
  if (t < 40) return {-30000, 0, 100000 - 3300 * (t - 10)};
  return {-30000 + 300 * (t - 40), 0, 1000};
}
Vec3 ownerVelocity(double t) {
  if (t < 10) return {2000, 0, 0};
  if (t < 40) return {0, 0, -3300};
  return {300, 0, 0};
}
// Alpha runs beside the owner 8 m away from 50 s until shot at 60 s; the bot 7 m away on the
// other side from 80 s until 90 s.
Vec3 alphaAt(double t) {
  Vec3 p = ownerAt(t);
  return {p.X, p.Y + 800, p.Z};
}
Vec3 botAt(double t) {
  Vec3 p = ownerAt(t);
  return {p.X, p.Y - 700, p.Z};
}

std::vector<uint8_t> hexBytes(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::vector<uint8_t> packet(uint32_t ch, bool open, uint32_t actor, uint32_t archetype,
                            const Properties& props) {
  netwriter::BunchFields b{.ch = ch, .open = open, .reliable = open};
  if (open) netwriter::actorHeader(b.payload, actor, archetype, kEngine);
  netwriter::actorBlock(b.payload, props.bits());
  BitWriter pk;
  netwriter::bunch(pk, kEngine, b);
  return pk.packet();
}

Properties moveProps(const Vec3& loc, const Vec3& vel) {
  return Properties().add(0, netwriter::repMovement(kEngine, loc, 90, vel, false));
}

// A pawn on channel ch (actor id actor, its player state state on channel ch + 1).
struct Pawn {
  uint32_t ch, actor, archetype, state;
  const char* account;
  const char* name;
  std::optional<bool> bot;
  double from, to;
  Vec3 (*at)(double);
};

struct MatchOptions {
  bool external = true;         // the owner's movement in external data
  size_t ownerRecordSize = 78;  // 58: a newer build's record without velocity
  bool damagedChunk = true;     // one replay-data chunk the codec cannot read
};

// The replay of a whole match: header chunk, replay-data chunks, elims and statistics.
std::string matchReplay(const MatchOptions& mo = {}) {
  const netstream::Header h = netwriter::modernHeader();
  const std::vector<Pawn> pawns = {
      {3, 100, 20, 50, kOwner, " Owner ", std::nullopt, 0, kEnd, ownerAt},
      {5, 102, 20, 52, kAlpha, "Alpha", false, 50, 60, alphaAt},
      {7, 104, 21, 54, kBot, "Bot7", true, 80, 90, botAt},
  };

  std::vector<Frame> frames;
  for (float t = 0; t <= kEnd; t += kStep) {
    Frame f;
    f.time = t;
    if (mo.external)
      f.externals = {{.guid = 9,
                      .payload = netwriter::ownerBlob(1, ownerAt(t), {0, 90, 0}, ownerVelocity(t),
                                                      mo.ownerRecordSize)}};
    for (const Pawn& p : pawns) {
      if (t < p.from || t > p.to) continue;
      Vec3 vel = p.at == ownerAt ? ownerVelocity(t) : Vec3{};
      if (t == float(p.from)) {
        f.packets.push_back(
            packet(p.ch, true, p.actor, p.archetype,
                   moveProps(p.at(t), vel).add(1, netwriter::packedPayload(p.state))));
        Properties st;
        st.add(0, netwriter::uniqueId(hexBytes(p.account)))
            .add(1, netwriter::stringPayload(p.name));
        if (p.bot) st.add(2, BitWriter().bit(*p.bot));
        f.packets.push_back(packet(p.ch + 1, true, p.state, 22, st));
      } else {
        f.packets.push_back(packet(p.ch, false, 0, 0, moveProps(p.at(t), vel)));
      }
    }
    frames.push_back(std::move(f));
  }
  Frame& first = frames.front();
  first.groups = {
      {.index = 1,
       .path = netstream::kPawnClassAthena,
       .numExports = 2,
       .field = netwriter::FieldExport{0, "ReplicatedMovement"}},
      {.index = 1, .field = netwriter::FieldExport{1, "PlayerState"}},
      {.index = 3,
       .path = netstream::kPawnClassPhoebe,
       .numExports = 2,
       .field = netwriter::FieldExport{0, "ReplicatedMovement"}},
      {.index = 3, .field = netwriter::FieldExport{1, "PlayerState"}},
      {.index = 2,
       .path = kStatePath,
       .numExports = 3,
       .field = netwriter::FieldExport{0, "UniqueId"}},
      {.index = 2, .field = netwriter::FieldExport{1, "PlayerNamePrivate"}},
      {.index = 2, .field = netwriter::FieldExport{2, "bIsABot"}},
  };
  first.guids = {{.guid = 20,
                  .path = "PlayerPawn_Athena_C",
                  .outer = 18,
                  .outerPath = "/Game/Athena/PlayerPawn_Athena"},
                 {.guid = 21,
                  .path = "BP_PlayerPawn_Athena_Phoebe_C",
                  .outer = 19,
                  .outerPath = "/Game/Athena/AI/Phoebe/BP_PlayerPawn_Athena_Phoebe"},
                 {.guid = 22, .path = kStatePath}};

  replaywriter::Replay r;
  const replaywriter::Bytes key = r.fields().key;
  r.chunk(replay::ChunkHeader, netwriter::headerChunk(h));
  auto dataChunk = [&](size_t from, size_t to) {
    std::vector<Frame> part(frames.begin() + long(from), frames.begin() + long(to));
    std::vector<uint8_t> raw = netwriter::demoFrames(h, part);
    r.chunk(replay::ChunkReplayData,
            replaywriter::replayData(key, int32_t(raw.size()), fakeoodle::compress(raw)));
  };
  // Chunk boundaries inside the drop and the fights: channels live on across chunks.
  dataChunk(0, 70);
  if (mo.damagedChunk)
    r.chunk(replay::ChunkReplayData,
            replaywriter::replayData(key, 4096, replaywriter::Bytes(600, 7)));
  dataChunk(70, 150);
  dataChunk(150, frames.size());

  auto pos = [](const Vec3& v) { return replay::Vec{v.X, v.Y, v.Z}; };
  r.elim(60000, {.victim = replaywriter::epicId(kAlpha),
                 .killer = replaywriter::epicId(kOwner),
                 .victimPos = pos(alphaAt(60)),
                 .killerPos = pos(ownerAt(60))});
  r.elim(90000, {.victim = replaywriter::epicId(kBot),
                 .killer = replaywriter::epicId(kOwner),
                 .victimPos = pos(botAt(90)),
                 .killerPos = pos(ownerAt(90))});
  // A fight far from the owner.
  r.elim(100000, {.victim = replaywriter::epicId(kFar2),
                  .killer = replaywriter::epicId(kFar1),
                  .victimPos = {200000, 200000, 500},
                  .killerPos = {200500, 200000, 500}});
  r.stats(110000, {.Eliminations = 2});
  r.teamStats(110000, {.Position = 1, .TotalPlayers = 100});
  return r.str();
}

const fortnite::Elim& elimAt(const fortnite::MatchDoc& d, int32_t ms) {
  for (const auto& e : d.Elims)
    if (e.TimeMS == ms) return e;
  static const fortnite::Elim none;
  return none;
}

TEST(SyntheticMatch, ExternalRouteVerifiesOwnerLandingModeAndNames) {
  const std::string file = matchReplay();
  auto r = Decode(file, Options{.OodleDLL = QORV_FAKEOODLE_LIB, .ResolveNames = true});
  ASSERT_TRUE(r) << r.error().text();
  const fortnite::MatchDoc& d = r->Doc;
  EXPECT_TRUE(r->Warnings.empty()) << r->Warnings.front();

  // The owner's external track, whole although one chunk could not be read.
  EXPECT_EQ(r->RouteSource, "external");
  EXPECT_TRUE(r->RouteAvailable);
  ASSERT_EQ(d.Route.size(), 241u);
  EXPECT_EQ(d.Route.front(), (fortnite::RouteSample{0, -50000, 0, 100000, 90, 0}));
  EXPECT_EQ(d.Route[40].VZ, -3300);  // recorded velocity, not derived
  EXPECT_EQ(d.Route.back().T, 120);

  EXPECT_TRUE(r->OwnerVerified);
  EXPECT_EQ(d.Owner.AccountID, kOwner);
  EXPECT_EQ(d.RouteAnchors, 2);
  EXPECT_LT(d.RouteErrorM, 0.01);
  ASSERT_EQ(r->OwnerCandidates.size(), 5u);
  EXPECT_EQ(r->OwnerCandidates[0].AccountID, kOwner);
  EXPECT_TRUE(r->OwnerCandidates[0].Qualified);
  for (size_t i = 1; i < r->OwnerCandidates.size(); ++i)
    EXPECT_FALSE(r->OwnerCandidates[i].Qualified) << r->OwnerCandidates[i].AccountID;

  ASSERT_TRUE(d.Landing);
  EXPECT_EQ(d.Landing->T, 40);
  EXPECT_EQ(d.Landing->Z, 1000);
  EXPECT_EQ(d.Mode, "battle_royale");

  // Names from the player states, tied to the accounts through the fight positions.
  EXPECT_EQ(r->PawnsTotal, 3);
  EXPECT_EQ(r->PawnsNamed, 3);
  EXPECT_EQ(r->NamesResolved, 3);
  EXPECT_EQ(d.Owner, (fortnite::PlayerRef{kOwner, "Owner", "replay", false}));
  std::map<std::string, fortnite::PlayerRef> players;
  for (const auto& p : d.Players) players[p.AccountID] = p;
  EXPECT_EQ(players[kAlpha], (fortnite::PlayerRef{kAlpha, "Alpha", "replay", false}));
  EXPECT_EQ(players[kBot], (fortnite::PlayerRef{kBot, "Bot7", "replay", true}));
  EXPECT_EQ(players[kFar1].NameSource, "unknown");
  ASSERT_EQ(r->NameJoins.size(), 2u);
  EXPECT_EQ(r->NameJoins[0].AccountID, kAlpha);
  EXPECT_EQ(r->NameJoins[0].AtS, 60);
  EXPECT_EQ(r->NameJoins[0].Name, "Alpha");
  EXPECT_EQ(r->NameJoins[0].NearestName, "Alpha");
  EXPECT_LT(r->NameJoins[0].NearestM, 0.01);
  EXPECT_EQ(r->NameJoins[1].AccountID, kBot);
  EXPECT_EQ(r->NameJoins[1].Name, "Bot7");
  EXPECT_TRUE(r->PawnTracks.empty());  // no fallback was needed
  EXPECT_EQ(elimAt(d, 60000).Killer, kOwner);
}

// The same match through the stream decoder directly: one read gives the route and the pass.
TEST(SyntheticMatch, OneReadGivesRouteAndActorPass) {
  const std::string file = matchReplay();
  auto w = replay::Walk(file, false);
  ASSERT_TRUE(w);
  auto buf = replay::asBytes(file);
  auto dec = oodle::load(QORV_FAKEOODLE_LIB);
  ASSERT_TRUE(dec) << dec.error().text();
  auto h = netstreamHeader(*w, buf);
  ASSERT_TRUE(h) << h.error().text();

  StreamRead read = readStream(*w, buf, *h, *dec, true);
  EXPECT_EQ(read.chunks, 3);  // the damaged one skipped
  EXPECT_EQ(read.route.size(), 241u);
  ASSERT_TRUE(read.pass);
  EXPECT_EQ(read.pass->tracks.at(100).size(), 241u);
  EXPECT_EQ(read.pass->tracks.at(102).size(), 21u);
  EXPECT_EQ(read.pass->name.at(100), " Owner ");  // trimmed only when tied to an account
  EXPECT_EQ(read.pass->isBot, (std::map<uint32_t, bool>{{102, false}, {104, true}}));
  EXPECT_EQ(read.pass->account.at(104), kBot);
  // The pawn's samples carry its replicated velocity.
  EXPECT_EQ(read.pass->tracks.at(100)[40].VZ, -3300);

  StreamRead routeOnly = readStream(*w, buf, *h, *dec, false);
  EXPECT_EQ(routeOnly.route, read.route);
  EXPECT_FALSE(routeOnly.pass);

  // The shared source hands the pass of the route's read to the actor pass.
  RouteSource src = networkRoute();
  Options opts{.OodleDLL = QORV_FAKEOODLE_LIB, .ResolveNames = true};
  auto route = src.decodeRoute(*w, buf, opts);
  ASSERT_TRUE(route) << route.error().text();
  EXPECT_EQ(*route, read.route);
  auto pass = src.runActorPass(*w, buf, opts);
  ASSERT_TRUE(pass);
  EXPECT_EQ(pass->tracks, read.pass->tracks);
  EXPECT_EQ(pass->name, read.pass->name);
}

TEST(SyntheticMatch, PawnFallbackWithoutExternalData) {
  const std::string file = matchReplay({.external = false});
  for (bool names : {false, true}) {
    SCOPED_TRACE(names ? "with names" : "without names");
    // The configured id in upper case: compared lower-cased.
    auto r = Decode(file, Options{.OodleDLL = QORV_FAKEOODLE_LIB,
                                  .AccountID = "0BADC0DE0BADC0DE0BADC0DE0BADC0DE",
                                  .ResolveNames = names});
    ASSERT_TRUE(r) << r.error().text();
    const fortnite::MatchDoc& d = r->Doc;
    EXPECT_EQ(r->RouteSource, "pawn");
    EXPECT_TRUE(r->OwnerVerified);
    EXPECT_EQ(d.Owner.AccountID, kOwner);
    EXPECT_EQ(d.RouteAnchors, 2);
    ASSERT_EQ(r->PawnTracks.size(), 3u);
    EXPECT_EQ(r->PawnTracks[0].ActorGUID, 100u);
    EXPECT_EQ(r->PawnTracks[0].AccountID, kOwner);
    EXPECT_EQ(r->PawnTracks[0].Strong, 2);
    EXPECT_EQ(r->PawnTracks[0].Samples, 241);
    EXPECT_EQ(r->PawnTracks[1].Strong, 0);
    EXPECT_EQ(d.Route.size(), 241u);  // already 0.5 s apart
    ASSERT_TRUE(d.Landing);
    EXPECT_EQ(d.Landing->T, 40);
    EXPECT_EQ(d.Mode, "battle_royale");
    ASSERT_FALSE(r->OwnerCandidates.empty());
    EXPECT_EQ(r->OwnerCandidates[0].AccountID, kOwner);
    EXPECT_EQ(r->NamesResolved, names ? 3 : 0);
    EXPECT_EQ(d.Owner.Name, names ? "Owner" : "");
    EXPECT_TRUE(r->Warnings.empty()) << r->Warnings.front();
  }
  // Without a configured account nothing asks for the pawns: no route, no owner.
  auto none = Decode(file, Options{.OodleDLL = QORV_FAKEOODLE_LIB});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->RouteSource, "");
  EXPECT_FALSE(none->RouteAvailable);
  EXPECT_EQ(none->Doc.Owner.AccountID, "");
}

// Newer builds record the owner's position without velocity: the vertical speed comes from the
// heights, so the landing is not placed in mid-air where the drop is slowest.
TEST(SyntheticMatch, OwnerRecordsWithoutVelocity) {
  auto r = Decode(matchReplay({.ownerRecordSize = 58}), Options{.OodleDLL = QORV_FAKEOODLE_LIB});
  ASSERT_TRUE(r) << r.error().text();
  const auto& route = r->Doc.Route;
  ASSERT_EQ(route.size(), 241u);
  EXPECT_EQ(route[0].VZ, 0);
  EXPECT_EQ(route[21].VZ, -3300);  // 10.5 s, falling
  EXPECT_EQ(route[81].VZ, 0);      // 40.5 s, on foot
  ASSERT_TRUE(r->Doc.Landing);
  EXPECT_EQ(r->Doc.Landing->T, 40.5);  // the first sample that did not drop since the last one
  EXPECT_EQ(r->Doc.Landing->Z, 1000);
  EXPECT_TRUE(r->OwnerVerified);
}

}  // namespace
}  // namespace replaydecode
