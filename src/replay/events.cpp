#include "replay/events.h"

#include <cmath>

#include "core/crypto.h"
#include "replay/decrypt.h"

namespace replay {

double Vec::DistTo(const Vec& o) const {
  double dx = X - o.X, dy = Y - o.Y, dz = Z - o.Z;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

namespace {

std::string hexOf(Bytes b) {
  return core::hexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// The decrypted, unpadded payload of an event.
core::Result<std::vector<uint8_t>> plaintextOf(const Event& ev, Bytes key) {
  auto plain = DecryptECB(ev.Payload, key);
  if (!plain) return core::fail(plain.error());
  plain->resize(stripPKCS7(*plain).size());
  return plain;
}

// A transform is rotation (4), translation (3) and scale (3); Real is the stored float width.
template <class Real>
void readTransform(wire::ByteCursor& c, std::array<double, 4>& rot, Vec& pos,
                   std::array<double, 3>& scale) {
  auto next = [&c]() -> double {
    if constexpr (sizeof(Real) == 8) return c.ReadFloat64();
    return c.ReadFloat32();
  };
  for (double& v : rot) v = next();
  pos.X = next();
  pos.Y = next();
  pos.Z = next();
  for (double& v : scale) v = next();
}

// The version, a byte and two transforms of 64-bit floats come first in the current layout;
// with two one-byte ids and the weapon and knock bytes, no record of that layout is shorter.
constexpr size_t kMinWideElim = 4 + 1 + 2 * 10 * 8 + 1 + 1 + 2;

}  // namespace

PlayerID readPlayerID(wire::ByteCursor& c) {
  PlayerID id;
  id.Encoding = c.ReadUint8();
  id.Flags = id.Encoding & 7;
  id.Type = id.Encoding >> 3;
  if (id.Flags > 1) {
    id.Kind = "none";
    return id;
  }
  id.Size = c.ReadUint8();
  Bytes raw = c.take(id.Size);
  id.Raw.assign(raw.begin(), raw.end());
  id.Hex = hexOf(raw);
  if (id.Flags == 1) {
    id.Kind = id.Raw.size() == 16 ? "epic" : "other";
    return id;
  }
  // Flags 0: a bot's name stored as printable bytes, possibly with zero bytes between.
  std::string name;
  bool printable = true;
  for (uint8_t b : id.Raw) {
    if (b == 0) continue;
    if (b < 0x20 || b > 0x7E) {
      printable = false;
      break;
    }
    name.push_back(static_cast<char>(b));
  }
  if (printable && name.size() >= 2) {
    id.Name = std::move(name);
    id.Kind = "npc";
  } else {
    id.Kind = "other";
  }
  return id;
}

core::Result<PlayerElim> DecodePlayerElim(const Event* ev, Bytes key) {
  if (ev == nullptr) return core::fail("nil event");
  auto plain = plaintextOf(*ev, key);
  if (!plain) return core::fail(plain.error());
  PlayerElim e;
  e.PlaintextLen = static_cast<int>(plain->size());
  e.TimeMS = static_cast<int32_t>(ev->Time1);
  wire::ByteCursor c(*plain);
  e.Version = c.ReadInt32();
  e.UnkByte04 = c.ReadUint8();
  // Older recordings (2021 and before) store the transforms as 32-bit floats, in a record too
  // short to hold the 64-bit ones; the payload's size says which layout it holds.
  const bool wide = plain->size() >= kMinWideElim;
  e.TransformBits = wide ? 64 : 32;
  if (wide) {
    readTransform<double>(c, e.VictimRot, e.VictimPos, e.VictimScale);
    readTransform<double>(c, e.KillerRot, e.KillerPos, e.KillerScale);
  } else {
    readTransform<float>(c, e.VictimRot, e.VictimPos, e.VictimScale);
    readTransform<float>(c, e.KillerRot, e.KillerPos, e.KillerScale);
  }
  e.Victim = readPlayerID(c);
  e.Killer = readPlayerID(c);
  e.GunType = c.ReadUint8();
  e.Knocked = c.ReadUint8() != 0;
  if (!c.Ok()) return core::fail(ErrTruncated());
  // What follows the knock byte is a few bytes in both layouts; a short record that leaves a
  // whole cipher block unexplained is not an elimination of the 32-bit layout either.
  if (!wide && c.Remaining() >= 16) {
    return core::failf("elimination record of {} bytes fits no known layout", plain->size());
  }
  e.UnkTail = hexOf(c.take(c.Remaining()));
  e.NoKiller = e.Killer.Kind == "none";
  e.SelfElim = !e.NoKiller && e.Victim.Hex == e.Killer.Hex;
  if (!e.VictimPos.IsZero() && !e.KillerPos.IsZero()) {
    e.HaveBothPos = true;
    e.DistanceCM = e.VictimPos.DistTo(e.KillerPos);
    e.DistanceM = e.DistanceCM / 100;
  }
  return e;
}

core::Result<MatchStats> DecodeMatchStats(const Event* ev, Bytes key) {
  if (ev == nullptr) return core::fail("nil event");
  auto plain = plaintextOf(*ev, key);
  if (!plain) return core::fail(plain.error());
  MatchStats s;
  s.TimeMS = static_cast<int32_t>(ev->Time1);
  wire::ByteCursor c(*plain);
  s.Unknown0 = c.ReadUint32();
  s.Accuracy = c.ReadFloat32();
  s.Assists = c.ReadInt32();
  s.Eliminations = c.ReadInt32();
  s.WeaponDamage = c.ReadInt32();
  s.OtherDamage = c.ReadInt32();
  s.Revives = c.ReadInt32();
  s.DamageTaken = c.ReadInt32();
  s.DamageToStructures = c.ReadInt32();
  s.MaterialsGathered = c.ReadInt32();
  s.MaterialsUsed = c.ReadInt32();
  s.TotalTraveled = c.ReadInt32();
  if (!c.Ok()) return core::fail(ErrTruncated());
  return s;
}

core::Result<MatchTeamStats> DecodeMatchTeamStats(const Event* ev, Bytes key) {
  if (ev == nullptr) return core::fail("nil event");
  auto plain = plaintextOf(*ev, key);
  if (!plain) return core::fail(plain.error());
  MatchTeamStats t;
  t.TimeMS = static_cast<int32_t>(ev->Time1);
  wire::ByteCursor c(*plain);
  t.Unknown0 = c.ReadUint32();
  t.Position = c.ReadInt32();
  t.TotalPlayers = c.ReadInt32();
  if (!c.Ok()) return core::fail(ErrTruncated());
  return t;
}

}  // namespace replay
