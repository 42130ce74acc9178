/*
 * Drives the pipeline end to end without a network stream: replaywriter builds a replay's bytes in
 * memory, FakeRoutes stands in for the route and the actor pass, and run hands both to decodeWith.
 * The tests share matchReplay, whose eliminations are placed so that a hand-made route or pawn
 * track passes them at a known distance. They check the document, the exact warnings and how often
 * the actor pass ran, through a failed route, an external route, the pawn fallback, names and
 * damaged input.
 */
#include "replaydecode/pipeline.h"

#include <gtest/gtest.h>

#include "replaywriter.h"

namespace replaydecode {
namespace {

using fortnite::RouteSample;
using replaywriter::Bytes;
using replaywriter::ElimFields;
using replaywriter::epicId;

// Lower-case hex, the form in which decoded events report ids; the letters in kMe give the
// lower-casing test something to change.
const std::string kMe = "00112233445566778899aabbccddeeff";
const std::string kFoe = "ffeeddccbbaa99887766554433221100";
const std::string kBot = "0a0b0c0d0e0f00010203040506070809";

// A route along the x axis at 100 cm per second, high enough for a battle royale drop.
std::vector<RouteSample> line(int seconds = 300, double z = 0) {
  std::vector<RouteSample> r;
  for (int t = 0; t <= seconds; ++t) r.push_back({double(t), 100.0 * t, 0, z});
  return r;
}

// Route decoding stand-in: a fixed route or error, and a fixed actor pass; counts its calls.
struct FakeRoutes {
  core::Result<std::vector<RouteSample>> route = std::vector<RouteSample>{};
  std::optional<ActorPass> pass;
  int passRuns = 0;
  // The lambdas hold this, so the FakeRoutes must outlive the source. They return copies, so
  // sorting a pass's tracks in one run leaves the fixture unchanged for the next.
  RouteSource source() {
    return RouteSource{[this](const replay::WalkResult&, std::span<const uint8_t>, const Options&) {
                         return route;
                       },
                       [this](const replay::WalkResult&, std::span<const uint8_t>, const Options&) {
                         ++passRuns;
                         return pass;
                       }};
  }
};

// Elims of the owner (two kills on the line at 10 s and 20 s) and one of a foe elsewhere.
replaywriter::Replay matchReplay() {
  replaywriter::Replay r;
  // On line(), x at 10 s is 1000, so a's killer at y = 100 stands 100 cm from it.
  ElimFields a;
  a.victim = epicId(kFoe);
  a.killer = epicId(kMe);
  a.killerPos = {1000, 100, 0};
  a.victimPos = {1500, 100, 0};
  a.weapon = 5;
  // b inherits killer and weapon from a. Its killer lies exactly on the line at 20 s, while the
  // empty victimPos covers an elimination without a victim position.
  ElimFields b = a;
  b.victim = epicId(kBot);
  b.killerPos = {2000, 0, 0};
  b.victimPos = {};
  b.knocked = true;
  // Written out of time order so that the sort in decodeEvents has work to do.
  r.elim(20000, b).elim(10000, a);
  r.stats(90000, {.Accuracy = 0.25f, .Eliminations = 1});
  r.teamStats(90000, {.Position = 4, .TotalPlayers = 100});
  return r;
}

core::Result<DecodeResult> run(const replaywriter::Replay& r, const Options& o, FakeRoutes& f) {
  Bytes file = r.bytes();
  return decodeWith(file, o, f.source());
}

TEST(Pipeline, DocumentFromEventsWithoutRoute) {
  FakeRoutes f;
  // Wrapping keeps ErrNoOodle recognisable to is(), which selects the "no route: " prefix instead
  // of "route decode failed: ".
  f.route = core::fail(core::wrapf(ErrNoOodle(), "no decompressor configured"));
  auto r = run(matchReplay(), Options{}, f);
  ASSERT_TRUE(r) << r.error().text();
  const auto& d = r->Doc;
  EXPECT_EQ(d.Version, 1);
  EXPECT_EQ(d.Changelist, 26150000u);
  EXPECT_EQ(d.DurationMS, 600000);
  EXPECT_NE(d.StartedAt, core::kZeroTime);
  ASSERT_EQ(d.Elims.size(), 2u);
  EXPECT_EQ(d.Elims[0].TimeMS, 10000) << "sorted by time";
  EXPECT_EQ(d.Elims[0].Killer, kMe);
  EXPECT_EQ(d.Elims[0].Weapon, 5);
  EXPECT_TRUE(d.Elims[1].Knocked);
  EXPECT_FALSE(d.Elims[1].VictimPos);
  // 0.25 is exact in binary, so the value widened from float to double compares equal.
  EXPECT_EQ(d.Stats.Accuracy, 0.25);
  EXPECT_EQ(d.Stats.Eliminations, 1);
  EXPECT_EQ(d.Placing, (fortnite::Placing{4, 100}));
  EXPECT_EQ(d.Players.size(), 3u);
  EXPECT_EQ(d.Mode, "battle_royale");
  EXPECT_EQ(d.Owner, (fortnite::PlayerRef{"", "", "unknown", false}));
  EXPECT_EQ(r->Warnings,
            (std::vector<std::string>{
                "no route: no decompressor configured: oodle decompressor unavailable",
                "could not identify the replay's owner: no route to match elimination positions "
                "against"}));
  EXPECT_EQ(f.passRuns, 0) << "no actor pass after a failed route decode";
  EXPECT_FALSE(r->RouteAvailable);
  EXPECT_EQ(r->RouteSource, "");
}

TEST(Pipeline, RouteWarningsAndConfiguredOwner) {
  FakeRoutes f;
  // A plain error, not ErrNoOodle. It also rules out the pawn fallback although an account is
  // configured, so the owner can only come from the options.
  f.route = core::fail("replaydecode: no netstream header");
  auto r = run(matchReplay(), Options{.AccountID = "00112233445566778899AABBCCDDEEFF"}, f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Doc.Owner.AccountID, kMe) << "configured id lower-cased";
  EXPECT_FALSE(r->OwnerVerified);
  EXPECT_EQ(r->Warnings, (std::vector<std::string>{
                             "route decode failed: replaydecode: no netstream header",
                             "owner taken from configuration, not verified against the replay"}));
}

TEST(Pipeline, ExternalRouteConfirmsTheOwner) {
  FakeRoutes f;
  f.route = line(300);
  f.route->front().Z = 70000;  // the drop
  // The configured id is wrong on purpose: an owner measured on the route wins over it.
  auto r = run(matchReplay(), Options{.AccountID = "someone-else"}, f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Doc.Owner.AccountID, kMe);
  EXPECT_TRUE(r->OwnerVerified);
  EXPECT_EQ(r->RouteSource, "external");
  EXPECT_TRUE(r->RouteAvailable);
  EXPECT_EQ(r->Doc.RouteAnchors, 2);
  // The larger of the two distances, in metres: 100 cm at 10 s and 0 at 20 s.
  EXPECT_DOUBLE_EQ(r->Doc.RouteErrorM, 1);
  EXPECT_EQ(r->Doc.Route.size(), 301u);
  EXPECT_TRUE(r->Warnings.empty()) << r->Warnings.front();
  EXPECT_EQ(f.passRuns, 0);
  ASSERT_FALSE(r->OwnerCandidates.empty());
  EXPECT_EQ(r->OwnerCandidates[0].AccountID, kMe);
}

TEST(Pipeline, PawnFallbackWhenTheRouteIsEmpty) {
  FakeRoutes f;  // route decoding works but finds no external data
  ActorPass pass;
  // The 120 samples run from 0 to 29.75 s and so cover both eliminations. Track 11 passes 1 m and
  // 0 m from their killer positions; track 12 stays about a kilometre away.
  for (int i = 0; i < 120; ++i) {
    double t = 0.25 * i;
    pass.tracks[11].push_back({t, 100 * t, 0, 0});
    pass.tracks[12].push_back({t, 0, 99999, 0});
  }
  f.pass = pass;
  auto r = run(matchReplay(), Options{.AccountID = kMe}, f);
  ASSERT_TRUE(r);
  EXPECT_EQ(f.passRuns, 1);
  EXPECT_EQ(r->RouteSource, "pawn");
  EXPECT_TRUE(r->RouteAvailable);
  EXPECT_TRUE(r->OwnerVerified);
  EXPECT_EQ(r->Doc.Owner.AccountID, kMe);
  EXPECT_EQ(r->Doc.RouteAnchors, 2);
  // The kept times are 0, 0.5 and so on up to 29.5 s, every second one of the 120 samples.
  EXPECT_EQ(r->Doc.Route.size(), 60u) << "thinned to half seconds";
  ASSERT_EQ(r->PawnTracks.size(), 2u);
  EXPECT_EQ(r->PawnTracks[0].ActorGUID, 11u);
  ASSERT_FALSE(r->OwnerCandidates.empty()) << "ranked again against the pawn route";
  EXPECT_EQ(r->OwnerCandidates[0].AccountID, kMe);
  EXPECT_TRUE(r->Warnings.empty());

  // Without a usable pass the configured owner stays unverified.
  FakeRoutes none;
  auto u = run(matchReplay(), Options{.AccountID = kMe}, none);
  ASSERT_TRUE(u);
  EXPECT_EQ(none.passRuns, 1);
  EXPECT_FALSE(u->OwnerVerified);
  EXPECT_EQ(u->RouteSource, "");
  EXPECT_TRUE(u->PawnTracks.empty());
  // Why there is no route is said: a stream without movement, or movement without pawns.
  EXPECT_EQ(u->Warnings,
            (std::vector<std::string>{"the network stream held no movement: no pawn tracks",
                                      "owner taken from configuration, not verified against the "
                                      "replay"}));
  FakeRoutes empty;
  empty.pass = ActorPass{};
  auto e = run(matchReplay(), Options{.AccountID = kMe}, empty);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Warnings.front(), "the network stream held movement but no player pawns");
}

TEST(Pipeline, NamesFromTheActorPass) {
  FakeRoutes f;
  f.route = line(300);
  ActorPass pass;
  // Ten samples from 9 to 11.25 s stand exactly at a's victim position, around its time of 10 s,
  // which ties the name to kFoe's account.
  for (int i = 0; i < 10; ++i) pass.tracks[3].push_back({9.0 + 0.25 * i, 1500, 100, 0});
  pass.tracks[4] = {{1, 0, 0, 0}};
  // Pawn 4 has a track but an empty name: it counts in PawnsTotal, not in PawnsNamed.
  pass.name = {{3, "Foe"}, {4, ""}};
  f.pass = pass;
  auto r = run(matchReplay(), Options{.ResolveNames = true}, f);
  ASSERT_TRUE(r);
  EXPECT_EQ(f.passRuns, 1);
  EXPECT_EQ(r->PawnsTotal, 2);
  EXPECT_EQ(r->PawnsNamed, 1);
  EXPECT_EQ(r->NamesResolved, 1);
  auto foe = std::find_if(r->Doc.Players.begin(), r->Doc.Players.end(),
                          [](const auto& p) { return p.AccountID == kFoe; });
  ASSERT_NE(foe, r->Doc.Players.end());
  EXPECT_EQ(foe->Name, "Foe");
  EXPECT_EQ(foe->NameSource, "replay");
  ASSERT_EQ(r->NameJoins.size(), 1u);  // the second owner elim's victim has no position
  EXPECT_EQ(r->NameJoins[0].Name, "Foe");

  // A pass that names nobody.
  f.pass->name.clear();
  auto n = run(matchReplay(), Options{.ResolveNames = true}, f);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Warnings.back(), "no display names could be tied to an account");
}

TEST(Pipeline, DamagedEventsAreCountedNotFatal) {
  replaywriter::Replay r = matchReplay();
  r.event("playerElim", "", 5, Bytes(10, 0));  // too short once decrypted
  Bytes odd = replaywriter::eventBody("x", "", "AthenaMatchStats", 1, 1, Bytes(20, 0));
  r.chunk(replay::ChunkEvent, odd);               // not whole AES blocks
  r.event("other", "other", 1, Bytes(3, 0));      // ignored
  r.raw(Bytes{9, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3});  // an end marker, then junk
  FakeRoutes f;
  auto d = run(r, Options{}, f);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Doc.Elims.size(), 2u);
  EXPECT_EQ(d->Doc.Stats.Eliminations, 1) << "the later broken statistics do not replace it";
  // The short elimination and the odd-sized statistics; the unknown event does not count. assemble
  // adds this warning before those about route and owner, hence front().
  EXPECT_EQ(d->Warnings.front(), "2 event payloads failed to decode");

  // No key: every event fails.
  replaywriter::HeaderFields h;
  h.key.clear();
  replaywriter::Replay keyless(h);
  // 16 bytes make one whole AES block, so the size is not what fails here.
  keyless.chunk(replay::ChunkEvent,
                replaywriter::eventBody("e", "playerElim", "", 1, 1, Bytes(16, 0)));
  auto k = run(keyless, Options{}, f);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->Warnings.front(), "1 event payloads failed to decode");
  EXPECT_EQ(k->Doc.Mode, "");
}

TEST(Pipeline, OnlyAnUnreadableHeaderFails) {
  FakeRoutes f;
  Bytes cut = matchReplay().bytes();
  cut.resize(30);
  // Called directly because run() would serialise the whole replay. A truncation error gets only
  // the "replaydecode" prefix, without the walk step that other errors name.
  auto r = decodeWith(cut, Options{}, f.source());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "replaydecode: truncated replay: the file ends at byte 30 inside the replay header "
            "(its friendly name)");
  EXPECT_TRUE(r.error().is(replay::ErrTruncated()));
}

}  // namespace
}  // namespace replaydecode
