// The real replays' network streams through the real loader: the lookup stand-in answers the
// decompression of each real chunk from the shared decompressed chunks. Every replay is decoded
// once per configuration and the results are shared by the assertions below; the expected values
// were checked by hand against the replays' events and pawn tracks.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "core/environment.h"
#include "core/files.h"
#include "replay/walk.h"
#include "replaydecode/decode.h"
#include "replaydecode/route.h"

namespace replaydecode {
namespace {

const std::string kTestdata = QORV_TESTDATA_DIR;
constexpr const char* kC4 = "Chapter4_Season5";
constexpr const char* kV22 = "fv6-v22.00-client";
constexpr const char* kV19 = "fv6-v19.00-client";
// The recording players, identified by hand: the pawns with by far the most movement samples,
// whose tracks end at the owners' deaths; in the 2023 replay that pawn also lies on the external
// route (2.6 m apart on average).
constexpr const char* kC4Owner = "795f8ecd0b7b466e818cbe1c2b3e66cc";
constexpr const char* kV22Owner = "9d58d46c633f475e8f329d203b7a4198";
// The 2021 recording's player: its match statistics arrive at 206.1 s, the moment the pawn whose
// player state replicated this account stops (its track spans the drop from 49 s to 206.2 s), and
// the account's one elimination, killed at 207.5 s, lies 0.1 m from that track's end.
constexpr const char* kV19Owner = "b391abe6280e42c6b035d10d4676076e";

struct Decoded {
  std::string file;
  DecodeResult none;   // no decompressor
  DecodeResult fake;   // the stand-in codec: no real chunk decompresses
  DecodeResult names;  // lookup decompressor, names, no account
  DecodeResult owned;  // lookup decompressor, the owner's account configured, no names
  StreamRead read;     // the stream itself, with the actor pass
  int fakeChunks = -1;
};

void lookupDir(const std::string& replay) {
  core::setEnv("LOOKUP_OODLE_DIR", (kTestdata + "/decompressed/" + replay));
}

const Decoded& decoded(const std::string& replay) {
  static std::map<std::string, Decoded> cache;
  if (auto it = cache.find(replay); it != cache.end()) return it->second;
  Decoded d;
  d.file = kTestdata + "/replays/" + replay + ".replay";
  auto decode = [&](const Options& o) {
    auto r = DecodeFile(d.file, o);
    EXPECT_TRUE(r) << replay << ": " << r.error().text();
    return r ? std::move(*r) : DecodeResult{};
  };
  const std::string owner = replay == kC4 ? kC4Owner : replay == kV22 ? kV22Owner : kV19Owner;
  d.none = decode({});
  d.fake = decode({.OodleDLL = QORV_FAKEOODLE_LIB, .ResolveNames = true});
  lookupDir(replay);
  d.names = decode({.OodleDLL = QORV_LOOKUPOODLE_LIB, .ResolveNames = true});
  d.owned = decode({.OodleDLL = QORV_LOOKUPOODLE_LIB, .AccountID = owner});

  auto data = core::readFile(d.file);
  EXPECT_TRUE(data);
  auto w = replay::Walk(*data, false);
  EXPECT_TRUE(w);
  auto buf = replay::asBytes(*data);
  auto h = netstreamHeader(*w, buf);
  EXPECT_TRUE(h);
  auto lookup = oodle::load(QORV_LOOKUPOODLE_LIB);
  auto fake = oodle::load(QORV_FAKEOODLE_LIB);
  EXPECT_TRUE(lookup && fake);
  if (w && h && lookup && fake) {
    d.read = readStream(*w, buf, *h, *lookup, true);
    d.fakeChunks =
        eachReplayData(*w, buf, w->Header.EncryptionKey, *fake, [](std::span<const uint8_t>) {});
  }
  core::setEnv("LOOKUP_OODLE_DIR", std::nullopt);
  return cache.emplace(replay, std::move(d)).first->second;
}

const fortnite::RouteSample& peak(const std::vector<fortnite::RouteSample>& route) {
  return *std::max_element(route.begin(), route.end(),
                           [](const auto& a, const auto& b) { return a.Z < b.Z; });
}

// Every name tied to an account by position came from a pawn whose player state, when it
// replicated an account id at all, names that same account.
void expectNamesMatchAccounts(const Decoded& d, const DecodeResult& r) {
  const ActorPass& pass = *d.read.pass;
  int checked = 0;
  for (const auto& p : r.Doc.Players) {
    if (p.NameSource != "replay") continue;
    for (const auto& [guid, name] : pass.name) {
      auto acc = pass.account.find(guid);
      if (name != p.Name || acc == pass.account.end()) continue;
      EXPECT_EQ(acc->second, p.AccountID) << p.Name;
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

TEST(RealRoute, StreamsReadWhole) {
  struct Case {
    const char* replay;
    int chunks;
    size_t pawns, bots, route;
  } cases[] = {{kC4, 8, 146, 101, 321}, {kV22, 9, 164, 0, 0}, {kV19, 17, 91, 16, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.replay);
    const Decoded& d = decoded(c.replay);
    EXPECT_EQ(d.read.chunks, c.chunks);
    EXPECT_TRUE(d.read.frameErrors.empty()) << d.read.frameErrors.front();
    EXPECT_EQ(d.read.route.size(), c.route);
    ASSERT_TRUE(d.read.pass);
    EXPECT_EQ(d.read.pass->tracks.size(), c.pawns);
    EXPECT_EQ(d.read.pass->name.size(), c.pawns);  // every pawn with a track has a name
    EXPECT_EQ(std::count_if(d.read.pass->isBot.begin(), d.read.pass->isBot.end(),
                            [](const auto& kv) { return kv.second; }),
              long(c.bots));
  }
}

TEST(RealRoute, ExternalRouteOf2023Replay) {
  const Decoded& d = decoded(kC4);
  const DecodeResult& r = d.names;
  const fortnite::MatchDoc& doc = r.Doc;
  EXPECT_TRUE(r.Warnings.empty()) << r.Warnings.front();
  EXPECT_EQ(r.RouteSource, "external");
  ASSERT_EQ(doc.Route.size(), 321u);
  // Waiting on the start island at 143 m, the bus at 934 m from 11 s, the drop, on foot at 17 m.
  EXPECT_NEAR(doc.Route.front().T, 0.84, 0.01);
  EXPECT_NEAR(doc.Route.front().Z, 14309, 1);
  EXPECT_NEAR(peak(doc.Route).T, 10.97, 0.01);
  EXPECT_NEAR(peak(doc.Route).Z, 93416, 1);
  EXPECT_NEAR(doc.Route.back().T, 148.46, 0.01);
  // The records carry no velocity: the vertical speed comes from the heights.
  EXPECT_LT(doc.Route[100].VZ, -100);
  ASSERT_TRUE(doc.Landing);
  EXPECT_NEAR(doc.Landing->T, 81.82, 0.01);
  EXPECT_NEAR(doc.Landing->Z, 1745, 1);
  EXPECT_EQ(doc.Mode, "battle_royale");

  // Verified by its one strong position: killed at 141.7 s, 1.1 m from the route.
  EXPECT_TRUE(r.OwnerVerified);
  EXPECT_EQ(doc.Owner, (fortnite::PlayerRef{kC4Owner, "CwUHrhMGoc", "replay", false}));
  EXPECT_EQ(doc.RouteAnchors, 1);
  EXPECT_NEAR(doc.RouteErrorM, 1.14, 0.01);
  ASSERT_FALSE(r.OwnerCandidates.empty());
  EXPECT_TRUE(r.OwnerCandidates[0].Qualified);
  EXPECT_EQ(r.OwnerCandidates[0].Anchors, 1);
  EXPECT_EQ(std::count_if(r.OwnerCandidates.begin(), r.OwnerCandidates.end(),
                          [](const Candidate& c) { return c.Qualified; }),
            1);

  EXPECT_EQ(r.PawnsTotal, 146);
  EXPECT_EQ(r.PawnsNamed, 146);
  EXPECT_EQ(r.NamesResolved, 5);
  ASSERT_EQ(r.NameJoins.size(), 1u);
  EXPECT_EQ(r.NameJoins[0].AccountID, "84318375d90a4d32905040a58bb654e0");
  EXPECT_DOUBLE_EQ(r.NameJoins[0].AtS, 141.664);
  EXPECT_EQ(r.NameJoins[0].Name, "UoTVQs");
  EXPECT_EQ(r.NameJoins[0].NearestName, "UoTVQs");
  EXPECT_LT(r.NameJoins[0].NearestM, 0.01);
  expectNamesMatchAccounts(d, r);

  // The owner's own pawn follows the external route.
  const ActorPass& pass = *d.read.pass;
  auto own = std::find_if(pass.account.begin(), pass.account.end(), [&](const auto& kv) {
    return kv.second == kC4Owner && pass.tracks.at(kv.first).size() > 100;
  });
  ASSERT_NE(own, pass.account.end());
  double sum = 0;
  int n = 0;
  for (const auto& s : pass.tracks.at(own->first)) {
    double best = INFINITY;
    for (const auto& q : doc.Route)
      if (std::abs(q.T - s.T) <= 0.5)
        best = std::min(best, std::hypot(q.X - s.X, q.Y - s.Y, q.Z - s.Z) / 100);
    if (std::isfinite(best)) sum += best, ++n;
  }
  ASSERT_GT(n, 2000);
  EXPECT_LT(sum / n, 5);

  // With the owner configured the external route confirms it; the pawns are never read.
  EXPECT_TRUE(d.owned.OwnerVerified);
  EXPECT_EQ(d.owned.RouteSource, "external");
  EXPECT_EQ(d.owned.Doc.Route, doc.Route);
  EXPECT_TRUE(d.owned.PawnTracks.empty());
}

TEST(RealRoute, PawnRouteOf2022Replay) {
  const Decoded& d = decoded(kV22);
  // Its external records are one short record per player, none an owner movement record: no
  // external route, and without a configured account no owner.
  const DecodeResult& r = d.names;
  EXPECT_EQ(r.RouteSource, "");
  EXPECT_FALSE(r.RouteAvailable);
  EXPECT_EQ(r.Doc.Owner.AccountID, "");
  EXPECT_EQ(r.Warnings, (std::vector<std::string>{"could not identify the replay's owner: no "
                                                  "route to match elimination positions against"}));
  EXPECT_EQ(r.PawnsTotal, 164);
  EXPECT_EQ(r.PawnsNamed, 164);
  // Ten by nearness alone; one of them the name of a player standing beside an account that left
  // on the start island at 18 s, whose player state gave another account id.
  EXPECT_EQ(r.NamesResolved, 9);
  EXPECT_TRUE(r.NameJoins.empty());        // no owner, no owner fights
  EXPECT_EQ(r.Doc.Mode, "battle_royale");  // 95 players
  expectNamesMatchAccounts(d, r);

  // With the owner configured its pawn gives the route.
  const DecodeResult& o = d.owned;
  EXPECT_TRUE(o.Warnings.empty()) << o.Warnings.front();
  EXPECT_EQ(o.RouteSource, "pawn");
  EXPECT_TRUE(o.OwnerVerified);
  EXPECT_EQ(o.Doc.Owner.AccountID, kV22Owner);
  EXPECT_EQ(o.Doc.RouteAnchors, 2);
  ASSERT_EQ(o.PawnTracks.size(), 6u);
  EXPECT_EQ(o.PawnTracks[0].ActorGUID, 8556u);
  EXPECT_EQ(o.PawnTracks[0].Samples, 8753);
  EXPECT_EQ(o.PawnTracks[0].Strong, 2);
  EXPECT_EQ(o.PawnTracks[0].AccountID, kV22Owner);
  EXPECT_EQ(o.PawnTracks[1].Strong, 0);
  ASSERT_EQ(o.Doc.Route.size(), 191u);
  EXPECT_NEAR(o.Doc.Route.front().T, 55.36, 0.01);
  EXPECT_NEAR(o.Doc.Route.front().Z, 80200, 1);
  // Falling at 33 m/s, gliding at 5 m/s, standing at 62 m from 90 s. The landing search takes
  // 103.6 s: the earlier samples lie more than 30 m above a point the player walks down to
  // within 40 s.
  EXPECT_LT(o.Doc.Route[10].VZ, -3000);
  ASSERT_TRUE(o.Doc.Landing);
  EXPECT_NEAR(o.Doc.Landing->T, 103.62, 0.01);
  EXPECT_NEAR(o.Doc.Landing->Z, 6013, 1);
  EXPECT_EQ(o.Doc.Mode, "battle_royale");

  // Accounts whose eliminations lie near one another each get their own pawn: the one whose
  // player state replicated them (two of them once shared pawn 8948).
  lookupDir(kV22);
  std::set<uint32_t> pawns;
  for (const char* account :
       {"83a86ee46a0a42f69038650dd0d969f2", "c3bdcba205714b0f82225a1f6ab1f3ef",
        "61585506e8d44c7f9052dee04ea55739"}) {
    auto a = DecodeFile(d.file, {.OodleDLL = QORV_LOOKUPOODLE_LIB, .AccountID = account});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->RouteSource, "pawn") << account;
    ASSERT_FALSE(a->PawnTracks.empty()) << account;
    EXPECT_EQ(a->PawnTracks[0].ReplicatedAccount, account);
    pawns.insert(a->PawnTracks[0].ActorGUID);
  }
  core::setEnv("LOOKUP_OODLE_DIR", std::nullopt);
  EXPECT_EQ(pawns.size(), 3u);
}

// The 2021 recording: the older elimination layout and the classic packed vectors. Its external
// data holds no owner records, so the route is the configured account's pawn, the one whose
// player state replicated that account.
TEST(RealRoute, PawnRouteOf2021Replay) {
  const Decoded& d = decoded(kV19);
  const DecodeResult& r = d.names;
  EXPECT_EQ(r.Doc.Elims.size(), 86u);
  EXPECT_EQ(std::count_if(r.Doc.Elims.begin(), r.Doc.Elims.end(),
                          [](const auto& e) { return e.Knocked; }),
            27);
  EXPECT_EQ(r.RouteSource, "");
  EXPECT_EQ(r.PawnsTotal, 91);
  EXPECT_EQ(r.PawnsNamed, 91);
  EXPECT_EQ(r.NamesResolved, 5);
  EXPECT_EQ(r.Doc.Mode, "battle_royale");
  expectNamesMatchAccounts(d, r);

  const DecodeResult& o = d.owned;
  EXPECT_TRUE(o.Warnings.empty()) << o.Warnings.front();
  EXPECT_EQ(o.RouteSource, "pawn");
  EXPECT_TRUE(o.OwnerVerified);
  EXPECT_EQ(o.Doc.Owner.AccountID, kV19Owner);
  EXPECT_EQ(o.Doc.RouteAnchors, 1);
  EXPECT_LT(o.Doc.RouteErrorM, 0.2);
  ASSERT_FALSE(o.PawnTracks.empty());
  EXPECT_EQ(o.PawnTracks[0].ActorGUID, 5618u);
  EXPECT_EQ(o.PawnTracks[0].Samples, 1984);
  EXPECT_EQ(o.PawnTracks[0].ReplicatedAccount, kV19Owner);
  ASSERT_EQ(o.Doc.Route.size(), 273u);
  // From the bus at 802 m at 49 s, landing at 88.4 s, to the end at 206 s.
  EXPECT_NEAR(o.Doc.Route.front().T, 49.03, 0.01);
  EXPECT_NEAR(o.Doc.Route.front().Z, 80199, 1);
  EXPECT_NEAR(o.Doc.Route.back().T, 206.01, 0.01);
  ASSERT_TRUE(o.Doc.Landing);
  EXPECT_NEAR(o.Doc.Landing->T, 88.39, 0.01);
  EXPECT_NEAR(o.Doc.Landing->Z, 2009, 1);
  EXPECT_EQ(o.Doc.Mode, "battle_royale");
}

// With names asked for, the actor pass is the route's own read: once the chunks can no longer be
// decompressed, the pass still comes back whole.
TEST(RealRoute, OneReadServesRouteAndNames) {
  auto data = core::readFile(kTestdata + "/replays/" + kC4 + ".replay");
  ASSERT_TRUE(data);
  auto w = replay::Walk(*data, false);
  ASSERT_TRUE(w);
  auto buf = replay::asBytes(*data);
  const Options opts{.OodleDLL = QORV_LOOKUPOODLE_LIB, .ResolveNames = true};
  RouteSource src = networkRoute();
  lookupDir(kC4);
  auto route = src.decodeRoute(*w, buf, opts);
  core::setEnv("LOOKUP_OODLE_DIR", std::nullopt);
  ASSERT_TRUE(route) << route.error().text();
  EXPECT_EQ(route->size(), 321u);
  auto pass = src.runActorPass(*w, buf, opts);
  ASSERT_TRUE(pass);
  EXPECT_EQ(pass->tracks.size(), 146u);
  // A fresh read now finds no chunk it can decompress.
  EXPECT_FALSE(runActorPass(*w, buf, opts));
}

// Without a decompressor the documents are those of the event decoding alone; with the trivial
// stand-in codec every real chunk fails to decompress, one by one, and nothing else changes but
// the warning that the stream gave no movement.
TEST(RealRoute, WithoutAUsableDecompressor) {
  for (const char* replay : {kC4, kV22, kV19}) {
    SCOPED_TRACE(replay);
    const Decoded& d = decoded(replay);
    ASSERT_FALSE(d.none.Warnings.empty());
    EXPECT_EQ(d.none.Warnings[0],
              "no route: no decompressor configured: oodle decompressor unavailable");
    EXPECT_EQ(d.fakeChunks, 0);
    EXPECT_EQ(d.fake.Doc.toJson(), d.none.Doc.toJson());
    // The one difference: the stream it could not read is said to have given no movement.
    std::vector<std::string> fakeWarnings = {"the network stream held no movement: no pawn tracks"};
    fakeWarnings.insert(fakeWarnings.end(), d.none.Warnings.begin() + 1, d.none.Warnings.end());
    EXPECT_EQ(d.fake.Warnings, fakeWarnings);
    EXPECT_EQ(d.fake.PawnsTotal, 0);
    // The route decoding changes no event.
    EXPECT_EQ(d.names.Doc.Elims, d.none.Doc.Elims);
    EXPECT_EQ(d.names.Doc.Stats, d.none.Doc.Stats);
    EXPECT_EQ(d.names.Doc.Placing, d.none.Doc.Placing);
  }
}

}  // namespace
}  // namespace replaydecode
