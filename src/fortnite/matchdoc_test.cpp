/*
 * Pins the exact bytes of the match document's JSON and the choice of the owner's fights. The two
 * fixture tests compare whole strings, so a changed key order, number format or omission rule
 * fails them. Their fixture sets TZ before the test body runs, because started_at is printed with
 * the local offset. The last test needs no zone and works on hand-made elims.
 */
#include "fortnite/matchdoc.h"
#include "support/scoped_env.h"

#include <cstdlib>
#include <ctime>
#include <tuple>

#include <gtest/gtest.h>

namespace fortnite {
namespace {

// Pins the local zone so that started_at has a known offset.
class MatchDocJson : public ::testing::Test {
 protected:
#ifdef _WIN32
  // Windows' C runtime reads only "NAME[+-]h[DST]" zones (with the United States' summer rules,
  // which agree with Europe's in June).
  testsupport::ScopedEnv zone_{"TZ", "CET-1CEST"};
#else
  testsupport::ScopedEnv zone_{"TZ", "Europe/Berlin"};
#endif
};

// Zero stats and an empty account_id are still written, while branch, mode, the owner's name,
// route, landing, elims and players vanish when empty. The unset start time prints with Z, not a
// Berlin offset.
TEST_F(MatchDocJson, EmptyDocumentKeepsRequiredKeys) {
  MatchDoc d;
  d.ReplayID = "UnsavedReplay-2023";
  d.Owner.NameSource = "unknown";
  // Filled in so that its absence from the expected text cannot come from the rule that drops
  // empty members.
  d.LandingPOI = "never written";
  EXPECT_EQ(d.toJson(),
            R"({"version":1,"replay_id":"UnsavedReplay-2023","changelist":0,)"
            R"("started_at":"0001-01-01T00:00:00Z","duration_ms":0,)"
            R"("owner":{"account_id":"","name_source":"unknown"},)"
            R"("stats":{"accuracy":0,"eliminations":0,"assists":0,"revives":0,"weapon_damage":0,)"
            R"("other_damage":0,"damage_taken":0,"damage_to_structures":0,"materials_gathered":0,)"
            R"("materials_used":0,"total_traveled":0},"placing":{"position":0,"total_players":0},)"
            R"("route_error_m":0,"route_anchors":0})");
  EXPECT_EQ(d.marshal(), d.toJson());
}

TEST_F(MatchDocJson, FullDocument) {
  MatchDoc d;
  d.ReplayID = "r";
  d.Changelist = 26150000;
  d.Branch = "++Fortnite+Release-25.11";
  // 2023-06-01 18:15:03.25 UTC is 20:15:03.25 in Berlin (summer time).
  d.StartedAt = core::fromUnixMillis(1685643303250);
  d.DurationMS = 1500000;
  d.Mode = "battle_royale";
  d.Owner = {"aa", "Me <1>", "replay", false};
  // 0.1f widened to double is not the double 0.1, so the shortest digits that read back exactly
  // are 0.10000000149011612.
  d.Stats.Accuracy = static_cast<double>(0.1f);
  d.Stats.Eliminations = 2;
  d.Stats.TotalTraveled = 4242;
  d.Placing = {3, 100};
  // The second sample's Yaw and VZ are 0 and drop out of the JSON; whole values such as -100 print
  // without a decimal point.
  d.Route = {{1.5, -100, 200.25, 30000, 90, -1500}, {2, 1, 2, 3, 0, 0}};
  d.RouteErrorM = 2.5;
  d.RouteAnchors = 2;
  d.Landing = d.Route[1];
  // The second elim loses killer, knocked, weapon and both positions, but its victim is written
  // even when empty.
  d.Elims = {
      {61000, "aa", "bb", true, 12, Vec3{1, 2, 3}, Vec3{4.5, 5, 6}},
      {62000, "", "", false, 0, std::nullopt, std::nullopt},
  };
  d.Players = {{"aa", "", "unknown", false}, {"bot", "Bot", "replay", true}};
  EXPECT_EQ(
      d.toJson(),
      R"({"version":1,"replay_id":"r","changelist":26150000,"branch":"++Fortnite+Release-25.11",)"
      R"("started_at":"2023-06-01T20:15:03.25+02:00","duration_ms":1500000,"mode":"battle_royale",)"
      R"("owner":{"account_id":"aa","name":"Me \u003c1\u003e","name_source":"replay"},)"
      R"("stats":{"accuracy":0.10000000149011612,"eliminations":2,"assists":0,"revives":0,)"
      R"("weapon_damage":0,"other_damage":0,"damage_taken":0,"damage_to_structures":0,)"
      R"("materials_gathered":0,"materials_used":0,"total_traveled":4242},)"
      R"("placing":{"position":3,"total_players":100},)"
      R"("route":[{"t":1.5,"x":-100,"y":200.25,"z":30000,"yaw":90,"vz":-1500},{"t":2,"x":1,"y":2,"z":3}],)"
      R"("route_error_m":2.5,"route_anchors":2,"landing":{"t":2,"x":1,"y":2,"z":3},)"
      R"("elims":[{"t_ms":61000,"killer":"aa","victim":"bb","knocked":true,"weapon":12,)"
      R"("killer_pos":{"x":1,"y":2,"z":3},"victim_pos":{"x":4.5,"y":5,"z":6}},)"
      R"({"t_ms":62000,"victim":""}],)"
      R"("players":[{"account_id":"aa","name_source":"unknown"},)"
      R"({"account_id":"bot","name":"Bot","name_source":"replay","is_bot":true}]})");
}

TEST(MatchDoc, OwnerElimsAndInvolves) {
  MatchDoc d;
  d.Owner.AccountID = "me";
  for (auto [t, k, v] : {std::tuple{1, "me", "x"}, {2, "y", "z"}, {3, "", "me"}, {4, "ME", "q"}}) {
    Elim e;
    e.TimeMS = t;
    e.Killer = k;
    e.Victim = v;
    d.Elims.push_back(e);
  }
  auto mine = d.OwnerElims();
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].TimeMS, 1);
  EXPECT_EQ(mine[1].TimeMS, 3);
  EXPECT_FALSE(d.Elims[3].Involves("me"));  // byte for byte, no case folding
  // Elim 3 has an empty Killer, so Involves("") holds for it; OwnerElims must therefore treat an
  // empty owner ID separately instead of relying on the comparison.
  d.Owner.AccountID = "";
  // An unidentified owner has no fights, not the elims that lack a killer.
  EXPECT_TRUE(d.OwnerElims().empty());
}

}  // namespace
}  // namespace fortnite
