#include "replaydecode/owner.h"

#include <gtest/gtest.h>

namespace replaydecode {
namespace {

using fortnite::Elim;
using fortnite::RouteSample;
using fortnite::Vec3;

// A route along the x axis: one sample per second at x = 100 cm per second.
std::vector<RouteSample> line(int seconds = 200) {
  std::vector<RouteSample> r;
  for (int t = 0; t <= seconds; ++t) r.push_back({double(t), 100.0 * t, 0, 0});
  return r;
}

// An elim at t seconds whose killer stands off the line by offM metres.
Elim kill(int t, std::string killer, double offM, std::string victim = "v", bool knocked = false) {
  Elim e;
  e.TimeMS = t * 1000;
  e.Killer = std::move(killer);
  e.Victim = std::move(victim);
  e.Knocked = knocked;
  e.KillerPos = Vec3{100.0 * t, offM * 100, 0};
  return e;
}

TEST(RankOwners, QualifiesAndExplains) {
  std::vector<Elim> elims = {
      kill(10, "owner", 1),  kill(20, "owner", 2.5),  // two strong
      kill(30, "far", 50),   kill(40, "far", 60),     // covered, not strong
      kill(50, "mixed", 1),  kill(60, "mixed", 2),   kill(70, "mixed", 30),
      kill(80, "mixed", 40), kill(90, "mixed", 50),  // 2 of 5 strong
      kill(500, "late", 1),                          // beyond the route
      kill(100, "once", 1),
  };
  auto r = rankOwners(line(), elims, 0);
  EXPECT_EQ(r.Picked, "owner");
  EXPECT_EQ(r.Strong, 2);
  EXPECT_DOUBLE_EQ(r.WorstM, 2.5);
  ASSERT_EQ(r.Candidates.size(), 5u);
  EXPECT_EQ(r.Candidates[0].AccountID, "owner");
  EXPECT_TRUE(r.Candidates[0].Qualified);
  std::map<std::string, Candidate> by;
  for (const auto& c : r.Candidates) by[c.AccountID] = c;
  EXPECT_EQ(by["far"].Reason, "only 0 position(s) on the route");
  EXPECT_EQ(by["far"].Covered, 2);
  EXPECT_EQ(by["mixed"].Reason, "3 of 5 positions off the route");
  EXPECT_EQ(by["late"].Reason, "route covers none of its positions");
  EXPECT_EQ(by["once"].Reason, "only 1 position(s) on the route");
  // Victims without positions give no anchors, so "v" is not a candidate.
  EXPECT_EQ(by.count("v"), 0u);
  EXPECT_TRUE(rankOwners({}, elims, 0).Candidates.empty());
}

TEST(RankOwners, KillTallyBreaksTies) {
  // a and b both have two strong anchors; a has the smaller worst distance and sorts first, but
  // only b's kill tally (ignoring its knock-down and self-elimination) matches the statistics.
  std::vector<Elim> elims = {
      kill(10, "a", 0.5), kill(20, "a", 0.5),          kill(30, "a", 0.5, "x"), kill(40, "b", 3),
      kill(50, "b", 3),   kill(55, "b", 3, "y", true), kill(58, "b", 3, "b"),
  };
  elims[2].KillerPos.reset();  // a: two anchors, three kills
  auto tally = killTally(elims);
  EXPECT_EQ(tally["a"], 3);
  EXPECT_EQ(tally["b"], 2);

  auto r = rankOwners(line(), elims, 2);
  ASSERT_GE(r.Candidates.size(), 2u);
  EXPECT_EQ(r.Candidates[0].AccountID, "b") << "b has more strong anchors (4)";
  // Give both the same strong count.
  elims.pop_back();
  elims.pop_back();
  r = rankOwners(line(), elims, 2);
  EXPECT_EQ(r.Candidates[0].AccountID, "a");
  EXPECT_EQ(r.Picked, "b");
  EXPECT_EQ(rankOwners(line(), elims, 3).Picked, "a");  // a's tally matches
  EXPECT_EQ(rankOwners(line(), elims, 7).Picked, "a");  // nobody matches: the first
  EXPECT_EQ(rankOwners(line(), elims, 0).Picked, "a");  // no statistics: the first
}

TEST(RankOwners, LoneSingleStrongAnchor) {
  std::vector<Elim> one = {kill(10, "solo", 1), kill(20, "far", 80)};
  auto r = rankOwners(line(), one, 0);
  EXPECT_EQ(r.Picked, "solo");
  ASSERT_FALSE(r.Candidates.empty());
  const auto& c = r.Candidates[0].AccountID == "solo" ? r.Candidates[0] : r.Candidates[1];
  EXPECT_TRUE(c.Qualified);
  EXPECT_EQ(c.Reason, "");

  std::vector<Elim> two = {kill(10, "solo", 1), kill(20, "duo", 1)};
  EXPECT_EQ(rankOwners(line(), two, 0).Picked, "");
}

TEST(IdentifyOwner, MeasuredConfiguredOrNobody) {
  std::vector<Elim> elims = {kill(10, "owner", 1), kill(20, "owner", 1)};
  auto m = identifyOwner(line(), elims, 0, "Configured");
  EXPECT_EQ(m.ID, "owner");
  EXPECT_TRUE(m.Measured);
  EXPECT_EQ(m.Anchors, 2);

  auto c = identifyOwner({}, elims, 0, "ABCDEF0123");
  EXPECT_EQ(c.ID, "abcdef0123");
  EXPECT_FALSE(c.Measured);
  EXPECT_EQ(c.Anchors, 0);

  // A route that matches nobody still reports its candidates.
  auto off = identifyOwner(line(), {kill(10, "x", 90)}, 0, "Me");
  EXPECT_EQ(off.ID, "me");
  EXPECT_FALSE(off.Measured);
  EXPECT_EQ(off.Candidates.size(), 1u);

  EXPECT_EQ(identifyOwner({}, elims, 0, "").ID, "");
}

}  // namespace
}  // namespace replaydecode
