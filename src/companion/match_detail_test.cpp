/*
 * Checks the JSON that matchDetailJson builds from a decoded replay. withRoute makes a decode
 * result whose coordinates follow from the sample index, so the expected points can be worked out
 * by hand. One test covers a full match with a long route, the other a short route and then a
 * result with route, landing and owner taken away.
 */
#include "companion/match_detail.h"

#include <gtest/gtest.h>

namespace companion {
namespace {

// Needs at least 11 samples: the landing is taken with Route.at(10), which throws
// std::out_of_range on a shorter route.
replaydecode::DecodeResult withRoute(size_t samples) {
  replaydecode::DecodeResult r;
  auto& doc = r.Doc;
  doc.ReplayID = "R1";
  doc.Mode = "battle_royale";
  doc.DurationMS = 600000;
  doc.Placing = {3, 100};
  doc.Stats.Eliminations = 2;
  doc.Owner.AccountID = "me";
  for (size_t i = 0; i < samples; ++i) {
    fortnite::RouteSample s;
    // Sample i lies at (100i, -50i), so 1000 samples end at i = 999 with (99900, -49950), and the
    // landing, sample 10, is (1000, -500).
    s.T = static_cast<double>(i);
    s.X = 100.0 * static_cast<double>(i);
    s.Y = -50.0 * static_cast<double>(i);
    doc.Route.push_back(s);
  }
  doc.Landing = doc.Route.at(10);
  auto elim = [](int32_t t, std::string killer, std::string victim, bool knocked) {
    fortnite::Elim e;
    e.TimeMS = t;
    e.Killer = std::move(killer);
    e.Victim = std::move(victim);
    e.Knocked = knocked;
    e.VictimPos = fortnite::Vec3{1, 2, 3};
    return e;
  };
  // With "me" as owner these give the roles knock, kill, none and death in that order: the owner
  // knocks a, finishes a, has no part in the third and is the victim of the last.
  doc.Elims = {elim(1000, "me", "a", true), elim(2000, "me", "a", false),
               elim(3000, "b", "c", false), elim(4000, "d", "me", false)};
  r.Warnings = {"3 event payloads failed to decode"};
  return r;
}

TEST(MatchDetail, CarriesWhatThePageDraws) {
  core::Json d = matchDetailJson(withRoute(1000));
  EXPECT_EQ(d["replay_id"], "R1");
  EXPECT_EQ(d["mode"], "battle_royale");
  EXPECT_EQ(d["duration_ms"], 600000);
  EXPECT_EQ(d["placing"], (core::Json{{"position", 3}, {"total_players", 100}}));
  EXPECT_EQ(d["stats"]["eliminations"], 2);
  EXPECT_EQ(d["owner"], "me");

  // The route thinned to a picture's worth, first and last sample kept, in time order.
  ASSERT_EQ(d["route"].size(), kDetailRoutePoints);
  EXPECT_EQ(d["route"].front(), core::Json::array({0.0, 0.0}));
  EXPECT_EQ(d["route"].back(), core::Json::array({99900.0, -49950.0}));
  EXPECT_LT(d["route"][1][0].get<double>(), d["route"][2][0].get<double>());
  EXPECT_EQ(d["landing"], (core::Json{{"x", 1000.0}, {"y", -500.0}}));

  // Each elimination with its time and place, and what it was to the owner.
  ASSERT_EQ(d["elims"].size(), 4u);
  std::vector<std::string> roles;
  for (const auto& e : d["elims"]) roles.push_back(e.value("role", ""));
  EXPECT_EQ(roles, (std::vector<std::string>{"knock", "kill", "", "death"}));
  EXPECT_EQ(d["elims"][0]["t_ms"], 1000);
  EXPECT_EQ(d["elims"][0]["victim_pos"]["x"], 1.0);

  EXPECT_EQ(d["route_missing"], "");
  EXPECT_EQ(d["warnings"], core::Json::array({"3 event payloads failed to decode"}));
}

TEST(MatchDetail, ShortRoutesAndNoneAtAll) {
  EXPECT_EQ(matchDetailJson(withRoute(11))["route"].size(), 11u);
  auto r = withRoute(11);
  r.Doc.Route.clear();
  r.Doc.Landing.reset();
  r.Doc.Owner.AccountID.clear();
  // The text after "no route: " is expected back as route_missing, and neither warning may remain
  // in the list, unlike the payload warning of the other test.
  r.Warnings = {"no route: no decompressor configured: oodle decompressor unavailable",
                "could not identify the replay's owner: no route to match elimination positions "
                "against"};
  core::Json d = matchDetailJson(r);
  EXPECT_EQ(d["route"], core::Json::array());
  EXPECT_EQ(d["landing"], nullptr);
  EXPECT_EQ(d["route_missing"], "no decompressor configured: oodle decompressor unavailable");
  EXPECT_EQ(d["warnings"], core::Json::array());
  // Without an owner no elimination is the owner's.
  for (const auto& e : d["elims"]) EXPECT_FALSE(e.contains("role"));
}

}  // namespace
}  // namespace companion
