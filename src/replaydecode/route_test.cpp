#include "replaydecode/route.h"

#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/environment.h"
#include "core/files.h"
#include "fakecodec.h"
#include "replay/walk.h"
#include "replaywriter.h"

namespace replaydecode {
namespace {

using fortnite::Elim;
using fortnite::RouteSample;
using fortnite::Vec3;
using replaywriter::Bytes;
using replaywriter::replayData;

TEST(EachReplayData, HandsOverUsableChunksOnly) {
  const Bytes key = replaywriter::testKey();
  std::string raw1 = "first chunk's demo frames", raw2(300, 'z');
  auto c1 = fakeoodle::compress(raw1), c2 = fakeoodle::compress(raw2);
  replaywriter::Replay r;
  r.chunk(replay::ChunkReplayData, replayData(key, int32_t(raw1.size()), c1));
  r.chunk(replay::ChunkReplayData, Bytes(31, 0));                       // too short
  r.chunk(replay::ChunkReplayData, Bytes(16 + 17, 0));                  // not whole blocks
  r.chunk(replay::ChunkReplayData, replayData(key, 0, c1));             // no raw size
  r.chunk(replay::ChunkReplayData, replayData(key, 10, c1, 4000));      // data shorter than C
  r.chunk(replay::ChunkReplayData, replayData(key, 10, Bytes(40, 1)));  // does not decompress
  r.chunk(replay::ChunkCheckpoint, replayData(key, int32_t(raw1.size()), c1));  // other type
  r.chunk(replay::ChunkReplayData, replayData(key, int32_t(raw2.size()), c2));
  Bytes file = r.bytes();
  auto w = replay::Walk(Bytes(file), false);
  ASSERT_TRUE(w);
  auto dec = oodle::load(QORV_FAKEOODLE_LIB);
  ASSERT_TRUE(dec) << dec.error().text();

  std::vector<std::string> got;
  auto collect = [&](std::span<const uint8_t> b) { got.emplace_back(b.begin(), b.end()); };
  EXPECT_EQ(eachReplayData(*w, file, key, *dec, collect), 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], raw1);
  EXPECT_EQ(got[1], raw2);

  got.clear();  // no key: every chunk is skipped
  EXPECT_EQ(eachReplayData(*w, file, {}, *dec, collect), 0);
}

TEST(EachReplayData, RealReplayThroughTheLookupDecompressor) {
  const std::string dir = std::string(QORV_TESTDATA_DIR) + "/decompressed/Chapter4_Season5";
  core::setEnv("LOOKUP_OODLE_DIR", dir);
  auto data = core::readFile(std::string(QORV_TESTDATA_DIR) + "/replays/Chapter4_Season5.replay");
  ASSERT_TRUE(data) << data.error().text();
  auto w = replay::Walk(*data, false);
  ASSERT_TRUE(w);
  auto dec = oodle::load(QORV_LOOKUPOODLE_LIB);
  ASSERT_TRUE(dec) << dec.error().text();
  size_t total = 0;
  int n = eachReplayData(*w, replay::asBytes(*data), w->Header.EncryptionKey, *dec,
                         [&](std::span<const uint8_t> raw) { total += raw.size(); });
  EXPECT_EQ(n, 8);
  EXPECT_EQ(total, 3316341u);
  core::setEnv("LOOKUP_OODLE_DIR", std::nullopt);
}

TEST(DecodeRoute, Errors) {
  replaywriter::Replay r;
  Bytes file = r.bytes();
  auto w = replay::Walk(Bytes(file), true);
  ASSERT_TRUE(w);

  auto none = decodeRoute(*w, file, Options{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no decompressor configured: oodle decompressor unavailable");
  EXPECT_TRUE(none.error().is(ErrNoOodle()));

  auto missing = decodeRoute(*w, file, Options{.OodleDLL = "/nonexistent/oodle.dll"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrNoOodle())) << missing.error().text();

  // A usable decompressor but no network header chunk: not a missing decompressor.
  auto noHeader = decodeRoute(*w, file, Options{.OodleDLL = QORV_FAKEOODLE_LIB});
  ASSERT_FALSE(noHeader);
  EXPECT_EQ(noHeader.error().text(), "replaydecode: no netstream header");
  EXPECT_FALSE(noHeader.error().is(ErrNoOodle()));

  EXPECT_FALSE(runActorPass(*w, file, Options{}));
  EXPECT_FALSE(runActorPass(*w, file, Options{.OodleDLL = QORV_FAKEOODLE_LIB}));
}

// A pawn track along the x axis, one sample every 0.25 s, offset by offM metres in y.
std::vector<RouteSample> track(int samples, double offM = 0, double t0 = 0, double zM = 0) {
  std::vector<RouteSample> t;
  for (int i = 0; i < samples; ++i) {
    double s = t0 + 0.25 * i;
    t.push_back({s, 100 * s, offM * 100, zM * 100});
  }
  return t;
}

Elim at(double t, std::string killer, std::string victim, std::optional<Vec3> kpos,
        std::optional<Vec3> vpos = std::nullopt) {
  Elim e;
  e.TimeMS = static_cast<int32_t>(t * 1000);
  e.Killer = std::move(killer);
  e.Victim = std::move(victim);
  e.KillerPos = kpos;
  e.VictimPos = vpos;
  return e;
}

TEST(RouteFromPawns, ChoosesTheAccountsTrack) {
  ActorPass pass;
  pass.tracks[7] = track(40);      // the owner's: anchors at 2 s and 6 s lie on it
  pass.tracks[8] = track(40, 50);  // 50 m away
  pass.tracks[9] = track(19);      // on the line but too short to be a route
  std::reverse(pass.tracks[7].begin(), pass.tracks[7].end());  // sorted in place
  std::vector<Elim> elims = {at(2, "me", "x", Vec3{200, 100, 0}),
                             at(6, "me", "y", Vec3{600, 0, 0})};

  auto r = routeFromPawns(&pass, "me", elims);
  EXPECT_EQ(r.account, "me");
  EXPECT_EQ(r.strong, 2);
  EXPECT_DOUBLE_EQ(r.worstM, 1);
  ASSERT_EQ(r.tracks.size(), 2u);
  EXPECT_EQ(r.tracks[0].ActorGUID, 7u);
  EXPECT_EQ(r.tracks[0].AccountID, "me");
  EXPECT_EQ(r.tracks[0].Samples, 40);
  EXPECT_DOUBLE_EQ(r.tracks[0].Span(), 9.75);
  EXPECT_EQ(r.tracks[1].AccountID, "");
  ASSERT_EQ(r.route.size(), 20u);  // thinned to every 0.5 s
  EXPECT_EQ(r.route[1].T, 0.5);

  // One anchor: nothing at all, not even the track list.
  auto one = routeFromPawns(&pass, "me", {elims[0]});
  EXPECT_TRUE(one.tracks.empty());
  EXPECT_EQ(one.account, "");
  EXPECT_EQ(routeFromPawns(nullptr, "me", elims).account, "");
  // Only one strong anchor on the best track: the list, but no route.
  elims[1].KillerPos = Vec3{600, 5000, 0};
  auto weak = routeFromPawns(&pass, "me", elims);
  EXPECT_EQ(weak.account, "");
  EXPECT_TRUE(weak.route.empty());
  EXPECT_EQ(weak.tracks.size(), 2u);
}

// A pawn whose player state replicated an account id is that account's pawn alone: it is never
// handed to another account whose eliminations lie on it, and it is its own account's route even
// with fewer anchors than the position match needs.
TEST(RouteFromPawns, ReplicatedAccountDecides) {
  ActorPass pass;
  pass.tracks[7] = track(40);      // replicated "other"; both accounts' anchors lie on it
  pass.tracks[8] = track(40, 50);  // replicated "me" (upper case in the stream)
  pass.tracks[9] = track(40, 1);   // no account replicated, 1 m beside the anchors
  pass.account[7] = "other";
  pass.account[8] = "ME";
  std::vector<Elim> elims = {at(2, "me", "x", Vec3{200, 0, 0}), at(6, "me", "y", Vec3{600, 0, 0}),
                             at(3, "other", "z", Vec3{300, 0, 0})};
  auto me = routeFromPawns(&pass, "me", elims);
  EXPECT_EQ(me.account, "me");
  ASSERT_EQ(me.tracks.size(), 3u);
  EXPECT_EQ(me.tracks[0].ActorGUID, 8u);
  EXPECT_EQ(me.tracks[0].ReplicatedAccount, "me");
  EXPECT_EQ(me.route.front().Y, 5000);
  // Listed last and not offered to "me", however well its anchors fit.
  EXPECT_EQ(me.tracks[2].ActorGUID, 7u);
  EXPECT_EQ(me.tracks[2].Strong, 2);
  EXPECT_EQ(me.tracks[2].AccountID, "");

  auto other = routeFromPawns(&pass, "other", {elims[2]});
  EXPECT_EQ(other.account, "other");
  EXPECT_EQ(other.tracks.at(0).ActorGUID, 7u);
  EXPECT_EQ(other.strong, 1);

  // Without replicated ids, the anchors decide as before.
  pass.account.clear();
  auto byPosition = routeFromPawns(&pass, "me", elims);
  EXPECT_EQ(byPosition.tracks.at(0).ActorGUID, 7u);
}

TEST(Downsample, KeepsHalfSecondSteps) {
  std::vector<RouteSample> t = {{0}, {0.49}, {0.5}, {0.98}, {1.0}, {1.2}, {2.0}};
  auto d = downsample(t);
  std::vector<double> times;
  for (const auto& s : d) times.push_back(s.T);
  EXPECT_EQ(times, (std::vector<double>{0, 0.5, 1.0, 2.0}));
  EXPECT_TRUE(downsample({}).empty());
}

TEST(ResolveNames, TiesNamesToAccounts) {
  fortnite::MatchDoc doc;
  doc.Owner = {"me", "", "unknown", false};
  doc.Elims = {
      at(2, "me", "foe", Vec3{200, 0, 0}, Vec3{250, 0, 800}),
      at(4, "bot1", "me", Vec3{400, 300, 0}, Vec3{400, 0, 0}),
      at(30, "me", "ghost", Vec3{3000, 0, 0}, std::nullopt),  // the opponent has no position
  };
  doc.Players = {{"bot1", "", "unknown", false},
                 {"foe", "", "unknown", false},
                 {"ghost", "", "unknown", false},
                 {"me", "", "unknown", false}};
  ActorPass pass;
  pass.tracks[1] = track(3, 0, 1.5);      // me, 3 samples are enough for naming
  pass.tracks[2] = track(20, 3, 3);       // bot1, 3 m off
  pass.tracks[3] = track(20, 0.5, 0, 8);  // foe, 8 m up
  pass.tracks[4] = track(20, 0.5, 0, 8);  // a second pawn nearest to foe with another name
  pass.tracks[5] = track(2, 0, 1.5);      // too short
  pass.name = {{1, " Owner "}, {2, "Bot 1"}, {3, "Foe"}, {4, "Other"}, {5, "Short"}};
  pass.isBot = {{2, true}};

  auto n = resolveNames(&pass, doc);
  EXPECT_EQ(n.resolved, 3);
  EXPECT_EQ(doc.Owner, (fortnite::PlayerRef{"me", "Owner", "replay", false}));
  EXPECT_EQ(doc.Players[0], (fortnite::PlayerRef{"bot1", "Bot 1", "replay", true}));
  EXPECT_EQ(doc.Players[1].Name, "Foe") << "the first name stored stays";
  EXPECT_EQ(doc.Players[2].NameSource, "unknown");
  ASSERT_EQ(n.joins.size(), 2u);
  EXPECT_EQ(n.joins[0].AccountID, "foe");
  EXPECT_EQ(n.joins[0].AtS, 2);
  EXPECT_EQ(n.joins[0].Name, "Foe");
  EXPECT_NEAR(n.joins[0].NearestM, 0.5, 1e-9);
  EXPECT_EQ(n.joins[1].AccountID, "bot1");
  EXPECT_EQ(n.joins[1].Name, "Bot 1");
  EXPECT_NEAR(n.joins[1].NearestM, 0, 1e-9);
  EXPECT_EQ(n.joins[1].NearestName, "Bot 1");

  fortnite::MatchDoc untouched = doc;
  EXPECT_EQ(resolveNames(nullptr, untouched).resolved, 0);
}

// A pawn whose player state gave its account id names that account even when another account's
// position lies nearer to its track.
TEST(ResolveNames, ReplicatedAccountDecides) {
  fortnite::MatchDoc doc;
  doc.Elims = {at(2, "left", "left", Vec3{200, 200, 0}, Vec3{200, 200, 0}),  // 2 m off
               at(4, "", "mine", std::nullopt, Vec3{400, 800, 0})};          // 8 m off
  doc.Players = {{"left", "", "unknown", false}, {"mine", "", "unknown", false}};
  ActorPass pass;
  pass.tracks[1] = track(20);
  pass.name = {{1, "Mine"}};
  auto n = resolveNames(&pass, doc);  // nearness alone: the nearer account
  EXPECT_EQ(n.resolved, 1);
  EXPECT_EQ(doc.Players[0].Name, "Mine");

  doc.Players = {{"left", "", "unknown", false}, {"mine", "", "unknown", false}};
  pass.account = {{1, "MINE"}};
  n = resolveNames(&pass, doc);
  EXPECT_EQ(n.resolved, 1);
  EXPECT_EQ(doc.Players[0].Name, "");
  EXPECT_EQ(doc.Players[1], (fortnite::PlayerRef{"mine", "Mine", "replay", false}));

  pass.account = {{1, "someone-else"}};  // its account has no position: names nobody
  doc.Players = {{"left", "", "unknown", false}, {"mine", "", "unknown", false}};
  EXPECT_EQ(resolveNames(&pass, doc).resolved, 0);
}

}  // namespace
}  // namespace replaydecode
