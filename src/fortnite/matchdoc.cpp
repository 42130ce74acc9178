/*
 * Picks the owner's elims out of a match document and writes the document as JSON by appending to
 * a single string. Nested Obj writers share that string: each puts its own braces and commas, and
 * the write helpers append one finished value where a key has just been written. Calls run in
 * output order, so moving one moves its key, and an inner Obj has to end before the outer one
 * writes again.
 */
#include "fortnite/matchdoc.h"

#include <fmt/format.h>

#include "core/json.h"

namespace fortnite {

std::vector<Elim> MatchDoc::OwnerElims() const {
  std::vector<Elim> out;
  // An unidentified owner has no fights; an empty id would otherwise match every elim that
  // names no killer.
  if (Owner.AccountID.empty()) return out;
  for (const auto& e : Elims)
    if (e.Involves(Owner.AccountID)) out.push_back(e);
  return out;
}

namespace {

// Writes "key":value members with the commas between them.
class Obj {
 public:
  // The braces follow the object's lifetime, so the text is incomplete until the destructor has
  // run.
  explicit Obj(std::string& out) : out_(out) { out_.push_back('{'); }
  ~Obj() { out_.push_back('}'); }
  // Hands back the buffer right after the colon; the caller must append exactly one value before
  // asking for the next key.
  std::string& key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    core::appendJsonString(out_, k);
    out_.push_back(':');
    return out_;
  }
  void text(std::string_view k, std::string_view v) { core::appendJsonString(key(k), v); }
  void textOmit(std::string_view k, std::string_view v) {
    if (!v.empty()) text(k, v);
  }
  void integer(std::string_view k, int64_t v) {
    fmt::format_to(std::back_inserter(key(k)), "{}", v);
  }
  void integerOmit(std::string_view k, int64_t v) {
    if (v != 0) integer(k, v);
  }
  void number(std::string_view k, double v) { core::appendJsonFloat(key(k), v); }
  // Zero is dropped, and so is negative zero, which compares equal to it.
  void numberOmit(std::string_view k, double v) {
    if (v != 0) number(k, v);
  }
  void boolean(std::string_view k, bool v) { key(k).append(v ? "true" : "false"); }
  void booleanOmit(std::string_view k, bool v) {
    if (v) boolean(k, v);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void writePlayer(std::string& out, const PlayerRef& p) {
  Obj o(out);
  o.text("account_id", p.AccountID);
  o.textOmit("name", p.Name);
  o.textOmit("name_source", p.NameSource);
  o.booleanOmit("is_bot", p.IsBot);
}

void writeSample(std::string& out, const RouteSample& s) {
  Obj o(out);
  o.number("t", s.T);
  o.number("x", s.X);
  o.number("y", s.Y);
  o.number("z", s.Z);
  o.numberOmit("yaw", s.Yaw);
  o.numberOmit("vz", s.VZ);
}

void writeVec(std::string& out, const Vec3& v) {
  Obj o(out);
  o.number("x", v.X);
  o.number("y", v.Y);
  o.number("z", v.Z);
}

void writeElim(std::string& out, const Elim& e) {
  Obj o(out);
  o.integer("t_ms", e.TimeMS);
  o.textOmit("killer", e.Killer);
  // Written even when empty, unlike the killer: an elim at 62000 with neither name gives
  // {"t_ms":62000,"victim":""}.
  o.text("victim", e.Victim);
  o.booleanOmit("knocked", e.Knocked);
  o.integerOmit("weapon", e.Weapon);
  if (e.KillerPos) writeVec(o.key("killer_pos"), *e.KillerPos);
  if (e.VictimPos) writeVec(o.key("victim_pos"), *e.VictimPos);
}

// Puts the brackets and commas; the callback must append one complete value per item. An empty
// vector would give [].
template <class T, class F>
void writeList(std::string& out, const std::vector<T>& items, F each) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    each(out, items[i]);
  }
  out.push_back(']');
}

}  // namespace

std::string MatchDoc::toJson() const {
  std::string out;
  // A size estimate that only spares regrowth: two elims, two samples and two players reserve 512
  // + 320 + 192 + 128 = 1152 bytes.
  out.reserve(512 + Elims.size() * 160 + Route.size() * 96 + Players.size() * 64);
  {
    // The enclosing block ends before the return so that the destructor adds the last brace while
    // out is still the local string being built.
    Obj o(out);
    o.integer("version", Version);
    o.text("replay_id", ReplayID);
    o.integer("changelist", Changelist);
    o.textOmit("branch", Branch);
    o.text("started_at", core::formatRFC3339(StartedAt));
    o.integer("duration_ms", DurationMS);
    o.textOmit("mode", Mode);
    writePlayer(o.key("owner"), Owner);
    {
      // Its own block closes the stats object before o writes the comma and key of placing.
      Obj s(o.key("stats"));
      s.number("accuracy", Stats.Accuracy);
      s.integer("eliminations", Stats.Eliminations);
      s.integer("assists", Stats.Assists);
      s.integer("revives", Stats.Revives);
      s.integer("weapon_damage", Stats.WeaponDamage);
      s.integer("other_damage", Stats.OtherDamage);
      s.integer("damage_taken", Stats.DamageTaken);
      s.integer("damage_to_structures", Stats.DamageToStructures);
      s.integer("materials_gathered", Stats.MaterialsGathered);
      s.integer("materials_used", Stats.MaterialsUsed);
      s.integer("total_traveled", Stats.TotalTraveled);
    }
    {
      Obj p(o.key("placing"));
      p.integer("position", Placing.Position);
      p.integer("total_players", Placing.TotalPlayers);
    }
    if (!Route.empty()) writeList(o.key("route"), Route, writeSample);
    o.number("route_error_m", RouteErrorM);
    o.integer("route_anchors", RouteAnchors);
    if (Landing) writeSample(o.key("landing"), *Landing);
    // LandingPOI is never written: nothing fills it.
    if (!Elims.empty()) writeList(o.key("elims"), Elims, writeElim);
    if (!Players.empty()) writeList(o.key("players"), Players, writePlayer);
  }
  return out;
}

}  // namespace fortnite
