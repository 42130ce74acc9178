/*
 * Builds plaintext records with replaywriter, encrypts them under a shared test key, wraps them in
 * an Event and checks what the decoders make of them. The tests go from the inside out: block
 * decryption and padding removal first, then player ids, then whole elimination, match and team
 * records. Failures are told apart by message text, or by identity with ErrTruncated where a
 * record ends too early.
 */
#include "replay/events.h"

#include <gtest/gtest.h>

#include "replay/decrypt.h"
#include "replaywriter.h"

namespace replay {
namespace {

using replaywriter::Bytes;

// Wraps raw payload bytes as an event chunk would carry them. The default time of 1000 is what the
// decoder tests expect back as TimeMS.
Event eventWith(Bytes payload, uint32_t t = 1000) {
  Event e;
  e.Time1 = t;
  e.Payload = std::move(payload);
  // Taken from e.Payload because the parameter has been moved from by now.
  e.PayloadSize = static_cast<int32_t>(e.Payload.size());
  return e;
}

// Encrypts under the key that kKey also holds. With pad false the plaintext must already be a
// whole number of 16-byte blocks.
Event encrypted(const Bytes& plain, bool pad = true) {
  return eventWith(replaywriter::encrypt(plain, replaywriter::testKey(), pad));
}

const Bytes kKey = replaywriter::testKey();

TEST(DecryptECB, KeysAndBlocks) {
  Bytes plain(32);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i);
  // The three key lengths AES defines: 128, 192 and 256 bits.
  for (size_t keyLen : {16u, 24u, 32u}) {
    Bytes key(keyLen, 7);
    // Unpadded, the 32 bytes are exactly two blocks, so the output can be compared with the input
    // whole.
    auto out = DecryptECB(replaywriter::encrypt(plain, key, false), key);
    ASSERT_TRUE(out) << keyLen;
    EXPECT_EQ(*out, plain);
  }
  // A payload of one whole block leaves the key as the only thing to object to, here and in the
  // next check.
  EXPECT_EQ(DecryptECB(Bytes(16), {}).error().text(), "no encryption key");
  EXPECT_EQ(DecryptECB(Bytes(16), Bytes(17)).error().text(), "invalid aes key size 17");
  EXPECT_EQ(DecryptECB(Bytes(15), kKey).error().text(),
            "payload not a multiple of the AES block size");
  // Zero bytes are a multiple of the block size, so an empty payload decrypts to an empty result
  // and is not an error.
  auto empty = DecryptECB({}, kKey);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// The last byte n counts as padding only when it lies in 1 to 16, the input holds at least n bytes
// and the last n are all n. Otherwise the input comes back whole: {5, 0} and {5, 17} are out of
// range, and {2} asks for two bytes where there is one. A full block of sixteen 16s leaves
// nothing.
TEST(StripPKCS7, IsLenient) {
  struct Case {
    Bytes in;
    size_t keep;
  } cases[] = {
      {{1, 2, 3, 3, 3}, 2}, {{1, 2, 3, 3}, 4},  // last 3 bytes not all 3
      {{5, 0}, 2},          {{5, 17}, 2},      {Bytes(16, 16), 0}, {{2}, 1}, {{}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(stripPKCS7(c.in).size(), c.keep);
}

// The first byte selects the form and, for 0x11 and 0x00, the second gives the number of id bytes.
// Sixteen bytes after 0x11 make an "epic" id, two make "other". After 0x00 the bytes must read as
// a printable name to be "npc": 0x80 or a lone letter gives "other". Hex keeps the trailing NULs
// that Name drops.
TEST(PlayerID, Kinds) {
  struct Case {
    Bytes bytes;
    std::string kind, name, hex;
    size_t consumed;
  } cases[] = {
      {{0x11, 16, 0xAB, 0xCD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       "epic",
       "",
       "abcd0000000000000000000000000001",
       18},
      {{0x11, 2, 0xAB, 0xCD}, "other", "", "abcd", 4},
      {{0x00, 5, 'B', 'o', 't', 0, 0}, "npc", "Bot", "426f740000", 7},
      {{0x00, 3, 'B', 0x80, 'x'}, "other", "", "42807x", 5},
      {{0x00, 1, 'B'}, "other", "", "42", 3},
      {{0x1A, 0xFF}, "none", "", "", 1},
      {{0x07}, "none", "", "", 1},
  };
  // Row 3 holds the bytes 'B', 0x80 and 'x', which are 42, 80 and 78 in hex. This has to be set
  // before the loop compares it.
  cases[3].hex = "428078";
  for (const auto& c : cases) {
    wire::ByteCursor cur(c.bytes);
    PlayerID id = readPlayerID(cur);
    EXPECT_TRUE(cur.Ok());
    EXPECT_EQ(id.Kind, c.kind) << c.hex;
    EXPECT_EQ(id.Name, c.name) << c.hex;
    EXPECT_EQ(id.Hex, c.hex);
    // Fields that follow an id are read from wherever it ends, so the count matters as much as the
    // text: 18 is the kind byte, the length byte and 16 id bytes, while a "none" id takes just 1
    // and leaves the 0xFF behind it unread.
    EXPECT_EQ(cur.Pos(), c.consumed) << c.hex;
  }
}

TEST(DecodePlayerElim, Fields) {
  replaywriter::ElimFields s;
  s.victim = replaywriter::epicId("00112233445566778899aabbccddeeff");
  s.killer = replaywriter::epicId("ffeeddccbbaa99887766554433221100");
  s.victimPos = {100, 200, 300};
  // Against the victim this is 300 apart in X, 400 in Y and 0 in Z, hence the distance of 500 cm,
  // or 5 m, expected below.
  s.killerPos = {400, 600, 300};
  s.weapon = 7;
  s.knocked = true;
  s.tail = {0xDE, 0xAD};
  Event ev = encrypted(replaywriter::elimPlain(s));
  auto e = DecodePlayerElim(&ev, kKey);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->TimeMS, 1000);
  EXPECT_EQ(e->Version, 3);
  EXPECT_EQ(e->VictimPos.Y, 200);
  EXPECT_EQ(e->KillerPos.X, 400);
  EXPECT_EQ(e->Victim.Hex, "00112233445566778899aabbccddeeff");
  EXPECT_EQ(e->Killer.Kind, "epic");
  EXPECT_EQ(e->GunType, 7);
  EXPECT_TRUE(e->Knocked);
  // Bytes left over after the known fields are kept as hex, so 0xDE 0xAD reads "dead".
  EXPECT_EQ(e->UnkTail, "dead");
  EXPECT_FALSE(e->NoKiller);
  EXPECT_FALSE(e->SelfElim);
  EXPECT_TRUE(e->HaveBothPos);
  EXPECT_DOUBLE_EQ(e->DistanceCM, 500);
  EXPECT_DOUBLE_EQ(e->DistanceM, 5);
  // The length is that of the record after padding removal, not of the encrypted payload.
  EXPECT_EQ(e->PlaintextLen, static_cast<int>(replaywriter::elimPlain(s).size()));
}

// A killer equal to the victim is a self-elimination, a "none" id means there is no killer, and a
// bot is an ordinary killer.
TEST(DecodePlayerElim, KillerKindsAndPositions) {
  const auto victim = replaywriter::epicId("00112233445566778899aabbccddeeff");
  struct Case {
    replaywriter::Id killer;
    replay::Vec victimPos;
    bool noKiller, selfElim, bothPos;
  } cases[] = {
      {victim, {1, 1, 1}, false, true, true},
      {replaywriter::noneId(3), {1, 1, 1}, true, false, true},
      {replaywriter::botId("Bot7"), {0, 0, 0}, false, false, false},
  };
  for (const auto& c : cases) {
    replaywriter::ElimFields s;
    s.victim = victim;
    s.killer = c.killer;
    s.victimPos = c.victimPos;
    // Non-zero in each row, so the victim's position alone decides whether both are known.
    s.killerPos = {5, 5, 5};
    s.weapon = 9;
    s.knocked = false;
    Event ev = encrypted(replaywriter::elimPlain(s));
    auto e = DecodePlayerElim(&ev, kKey);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NoKiller, c.noKiller);
    EXPECT_EQ(e->SelfElim, c.selfElim);
    EXPECT_EQ(e->HaveBothPos, c.bothPos);
    EXPECT_EQ(e->GunType, 9);  // the weapon byte follows a one-byte "none" killer directly
    // A position of all zeros counts as absent. Measured anyway, (0, 0, 0) to (5, 5, 5) would give
    // about 8.66 instead of 0.
    if (!c.bothPos) {
      EXPECT_EQ(e->DistanceCM, 0);
    }
  }
}

// Older recordings store the transforms as 32-bit floats; the record's size picks the layout,
// and both give the same elimination.
TEST(DecodePlayerElim, BothTransformWidths) {
  replaywriter::ElimFields s;
  s.version = 9;
  s.victim = replaywriter::epicId("00112233445566778899aabbccddeeff");
  s.killer = replaywriter::epicId("ffeeddccbbaa99887766554433221100");
  s.victimPos = {-96183.375, 236300.8, 795.25};
  s.killerPos = {-96183.5, 236300.8, 800.5};
  s.weapon = 50;
  s.knocked = true;
  s.tail = {0, 0, 0};
  for (bool floats : {false, true}) {
    // The width is the one thing that changes between the two rounds, so the 80 bytes between the
    // sizes below are 20 numbers stored four bytes shorter each.
    s.floatTransforms = floats;
    Bytes plain = replaywriter::elimPlain(s);
    EXPECT_EQ(plain.size(), floats ? 126u : 206u);  // 128- and 208-byte payloads
    Event ev = encrypted(plain);
    auto e = DecodePlayerElim(&ev, kKey);
    ASSERT_TRUE(e) << floats << ": " << e.error().text();
    EXPECT_EQ(e->TransformBits, floats ? 32 : 64);
    EXPECT_EQ(e->Version, 9);
    EXPECT_EQ(e->VictimPos.X, -96183.375);
    // 236300.8 has no exact 32-bit form, so the expected value takes the same rounding. The other
    // coordinates checked here end in eighths or halves and survive both widths unchanged.
    EXPECT_EQ(e->VictimPos.Y, floats ? double(236300.8f) : 236300.8);
    EXPECT_EQ(e->KillerPos.Z, 800.5);
    // The test sets no scale, so this is the writer's own value, found at the right place in both
    // layouts.
    EXPECT_EQ(e->VictimScale[2], 1);
    EXPECT_EQ(e->Victim.Hex, "00112233445566778899aabbccddeeff");
    EXPECT_EQ(e->Killer.Hex, "ffeeddccbbaa99887766554433221100");
    EXPECT_EQ(e->GunType, 50);
    EXPECT_TRUE(e->Knocked);
    EXPECT_EQ(e->UnkTail, "000000");
  }
  // A record of the short layout cut inside the ids, or one leaving a whole block unexplained,
  // fits neither layout.
  s.floatTransforms = true;
  Bytes cut = replaywriter::elimPlain(s);
  // The short record is 126 bytes, so this drops its last 26.
  cut.resize(100);
  Event cutEv = encrypted(cut);
  EXPECT_TRUE(DecodePlayerElim(&cutEv, kKey).error().is(ErrTruncated()));
  // The 126 bytes included a tail of 3. With 20 instead the record has 143, and a tail of 16 or
  // more is too long to accept.
  s.tail = Bytes(20, 0);
  Event longEv = encrypted(replaywriter::elimPlain(s));
  EXPECT_EQ(DecodePlayerElim(&longEv, kKey).error().text(),
            "elimination record of 143 bytes fits no known layout");
}

TEST(EventDecoders, Failures) {
  Bytes plain = replaywriter::elimPlain({});
  plain.resize(169);
  Event shortElim = encrypted(plain);
  EXPECT_TRUE(DecodePlayerElim(&shortElim, kKey).error().is(ErrTruncated()));
  EXPECT_EQ(DecodePlayerElim(nullptr, kKey).error().text(), "nil event");
  EXPECT_EQ(DecodeMatchStats(nullptr, kKey).error().text(), "nil event");
  // The payload is valid, so the missing key is what both stats decoders must report.
  Event ok = encrypted(replaywriter::statsPlain({}));
  EXPECT_EQ(DecodeMatchStats(&ok, {}).error().text(), "no encryption key");
  EXPECT_EQ(DecodeMatchTeamStats(&ok, {}).error().text(), "no encryption key");
  Event odd = eventWith(Bytes(20));
  EXPECT_EQ(DecodeMatchTeamStats(&odd, kKey).error().text(),
            "payload not a multiple of the AES block size");
}

TEST(DecodeMatchStats, LengthsAndValues) {
  MatchStats in;
  in.Accuracy = 0.1f;
  in.Assists = 1;
  in.Eliminations = 2;
  in.WeaponDamage = 3;
  in.OtherDamage = 4;
  in.Revives = 5;
  in.DamageTaken = 6;
  in.DamageToStructures = 7;
  in.MaterialsGathered = 8;
  in.MaterialsUsed = 9;
  in.TotalTraveled = 10;
  Bytes plain = replaywriter::statsPlain(in);
  ASSERT_EQ(plain.size(), 48u);

  Bytes longer = plain;
  // The record grows to 60 bytes and is padded to 64. Bytes behind the known values must not
  // disturb them.
  longer.insert(longer.end(), 12, 0xEE);
  Event ev = encrypted(longer);
  auto s = DecodeMatchStats(&ev, kKey);
  ASSERT_TRUE(s) << s.error().text();
  // Exact comparison is right here, because the float is stored and read back without arithmetic.
  EXPECT_EQ(s->Accuracy, 0.1f);
  EXPECT_EQ(s->Assists, 1);
  EXPECT_EQ(s->Eliminations, 2);
  EXPECT_EQ(s->Revives, 5);
  EXPECT_EQ(s->TotalTraveled, 10);
  EXPECT_EQ(s->TimeMS, 1000);

  // 47 bytes padded with one 0x01 byte: padding removed, then one byte short.
  Bytes shorter(plain.begin(), plain.end() - 1);
  Event cut = encrypted(shorter);
  EXPECT_TRUE(DecodeMatchStats(&cut, kKey).error().is(ErrTruncated()));
  // 48 bytes without padding whose last byte is not a padding byte: used whole.
  plain.back() = 0x40;
  // 0x40 is 64, above the largest padding count of 16, so nothing is stripped. A final 0x01 would
  // be taken for padding and leave 47 bytes, which is too short.
  Event whole = encrypted(plain, false);
  EXPECT_TRUE(DecodeMatchStats(&whole, kKey));

  // The third and fourth values are the ones read back as position and player count.
  Event team = encrypted(replaywriter::teamStatsPlain({0, 0, 3, 98}));
  auto t = DecodeMatchTeamStats(&team, kKey);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Position, 3);
  EXPECT_EQ(t->TotalPlayers, 98);
}

}  // namespace
}  // namespace replay
