/*
 * Turns parsed replay records into JSON objects, with one toJson overload per record type. The
 * overloads nest: a walk result holds its header and chunks, a chunk its event, and an elimination
 * its positions and player ids. The encryption key is shown only as a length, and an event payload
 * as its size and offset. Some keys are written only when they have something to say, so a reader
 * must accept their absence.
 */
#include "replay/diag.h"

#include "core/crypto.h"

namespace replay {

core::Json toJson(const Header& h) {
  core::Json j;
  j["magic"] = h.Magic;
  j["file_version"] = h.FileVersion;
  core::Json cv = core::Json::array();
  for (const auto& v : h.CustomVersions) {
    core::Json e;
    // The 16 raw GUID bytes become 32 hex digits.
    e["guid_hex"] =
        core::hexEncode(std::string_view(reinterpret_cast<const char*>(v.GUID.data()), 16));
    e["version"] = v.Version;
    cv.push_back(std::move(e));
  }
  j["custom_versions"] = std::move(cv);
  j["length_in_ms"] = h.LengthInMs;
  j["network_version"] = h.NetworkVersion;
  j["changelist"] = h.Changelist;
  j["friendly_name"] = h.FriendlyName;
  j["is_live"] = h.IsLive;
  j["timestamp_ticks"] = h.TimestampTicks;
  // Ticks that timestampFromTicks cannot convert give the zero time here, so the raw count above
  // is what tells such headers apart.
  j["timestamp"] = core::formatRFC3339(h.Timestamp);
  j["compressed"] = h.Compressed;
  j["encrypted"] = h.Encrypted;
  j["encryption_key_len"] = h.KeyLen;
  j["header_size"] = h.Size;
  return j;
}

core::Json toJson(const Event& e) {
  core::Json j;
  j["id"] = e.ID;
  j["group"] = e.Group;
  j["metadata"] = e.Metadata;
  j["time1_ms"] = e.Time1;
  j["time2_ms"] = e.Time2;
  j["payload_size"] = e.PayloadSize;
  j["payload_offset"] = e.PayloadOffset;
  return j;
}

core::Json toJson(const Chunk& c) {
  core::Json j;
  j["index"] = c.Index;
  j["type"] = c.Type;
  j["type_name"] = c.TypeName;
  j["offset"] = c.Offset;
  j["data_start"] = c.DataStart;
  j["size"] = c.Size;
  // The event may be absent, for instance when the chunk's framing did not parse; the key is then
  // left out.
  if (c.Event) j["event"] = toJson(*c.Event);
  return j;
}

core::Json toJson(const WalkResult& w) {
  core::Json j;
  j["header"] = toJson(w.Header);
  core::Json chunks = core::Json::array();
  for (const auto& c : w.Chunks) chunks.push_back(toJson(c));
  j["chunks"] = std::move(chunks);
  j["truncated"] = w.Truncated;
  j["truncated_at"] = w.TruncAt;
  if (!w.StopReason.empty()) j["stop_reason"] = w.StopReason;
  if (w.CutShort) j["cut_short"] = true;
  j["bytes_walked"] = w.BytesWalked;
  j["file_size"] = w.FileSize;
  j["trailing_bytes"] = w.TrailingJunk;
  return j;
}

core::Json toJson(const Vec& v) {
  return core::Json{{"x", v.X}, {"y", v.Y}, {"z", v.Z}};
}

core::Json toJson(const PlayerID& id) {
  core::Json j;
  j["encoding"] = id.Encoding;
  j["flags"] = id.Flags;
  j["type"] = id.Type;
  j["size"] = id.Size;
  j["id"] = id.Hex;
  // readPlayerID sets a name only for kind "npc", so other ids it reads lack this key.
  if (!id.Name.empty()) j["name"] = id.Name;
  j["kind"] = id.Kind;
  return j;
}

core::Json toJson(const PlayerElim& e) {
  core::Json j;
  j["time_ms"] = e.TimeMS;
  j["version"] = e.Version;
  j["unk_byte_04"] = e.UnkByte04;
  j["victim_pos"] = toJson(e.VictimPos);
  j["killer_pos"] = toJson(e.KillerPos);
  j["victim"] = toJson(e.Victim);
  j["killer"] = toJson(e.Killer);
  j["gun_type"] = e.GunType;
  j["knocked"] = e.Knocked;
  j["unk_tail_hex"] = e.UnkTail;
  j["no_killer"] = e.NoKiller;
  j["self_elim"] = e.SelfElim;
  j["have_both_pos"] = e.HaveBothPos;
  // Zero means either that a position was missing or that both are the same point; have_both_pos
  // tells the two apart. Positions 2500 cm apart give a distance_m of 25.
  if (e.DistanceCM != 0) j["distance_cm"] = e.DistanceCM;
  if (e.DistanceM != 0) j["distance_m"] = e.DistanceM;
  j["plaintext_len"] = e.PlaintextLen;
  j["transform_bits"] = e.TransformBits;
  return j;
}

core::Json toJson(const MatchStats& s) {
  core::Json j;
  j["time_ms"] = s.TimeMS;
  j["unknown0"] = s.Unknown0;
  // Widening keeps the float's exact value, so a stored 0.1 is held as about 0.10000000149.
  j["accuracy"] = static_cast<double>(s.Accuracy);
  j["assists"] = s.Assists;
  j["eliminations"] = s.Eliminations;
  j["weapon_damage"] = s.WeaponDamage;
  j["other_damage"] = s.OtherDamage;
  j["revives"] = s.Revives;
  j["damage_taken"] = s.DamageTaken;
  j["damage_to_structures"] = s.DamageToStructures;
  j["materials_gathered"] = s.MaterialsGathered;
  j["materials_used"] = s.MaterialsUsed;
  j["total_traveled"] = s.TotalTraveled;
  return j;
}

core::Json toJson(const MatchTeamStats& t) {
  core::Json j;
  // The time comes from the event's own Time1, cut to 32 bits; the three values after it are the
  // first 12 bytes of the decrypted payload.
  j["time_ms"] = t.TimeMS;
  j["unknown0"] = t.Unknown0;
  j["position"] = t.Position;
  j["total_players"] = t.TotalPlayers;
  return j;
}

}  // namespace replay
