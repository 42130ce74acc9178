#include "netstream/bitreader.h"

#include <cmath>

#include <gtest/gtest.h>

#include "netstream/bytereader.h"
#include "netstream/vectors.h"
#include "netwriter/netwriter.h"

namespace netstream {
namespace {

using netwriter::BitWriter;
using netwriter::ByteWriter;

Bytes view(const std::vector<uint8_t>& v) {
  return {v.data(), v.size()};
}

TEST(BitReader, BitOrderAndStraddlingReads) {
  std::vector<uint8_t> b5 = {0x05};
  Reader r(view(b5));
  std::vector<bool> got;
  for (int i = 0; i < 8; ++i) got.push_back(r.ReadBit());
  EXPECT_EQ(got, (std::vector<bool>{1, 0, 1, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(r.AtEnd());

  std::vector<uint8_t> ff00 = {0xFF, 0x00};
  Reader s(view(ff00));
  EXPECT_EQ(s.ReadBitsToUint32(3), 7u);
  EXPECT_EQ(s.ReadBitsToUint32(8), 0x1Fu);
  EXPECT_EQ(s.Pos(), 11u);

  // Multi-byte values at odd bit positions, and bits past the 32nd dropped.
  BitWriter w;
  w.bits(5, 3).u64(0x0123456789ABCDEFull).f32(1.5f).f64(-2.25).u16(0xBEEF).bits(0xFFFFFFFFFull, 36);
  Reader t(view(w.data()));
  EXPECT_EQ(t.ReadBitsToUint32(3), 5u);
  EXPECT_EQ(t.ReadUint64(), 0x0123456789ABCDEFull);
  EXPECT_EQ(t.ReadFloat32(), 1.5f);
  EXPECT_EQ(t.ReadFloat64(), -2.25);
  EXPECT_EQ(t.ReadUint16(), 0xBEEF);
  EXPECT_EQ(t.ReadBitsToUint32(36), 0xFFFFFFFFu);
  EXPECT_EQ(t.Pos(), w.numBits());
  EXPECT_TRUE(t.Ok());
}

// Multi-bit reads near the end of a buffer take the word from its last eight bytes (or byte by
// byte when shorter): every width at every position must match the bits one at a time, and
// Peek must see zeros past the buffer.
TEST(BitReader, WordReadsNearTheBufferEnd) {
  for (size_t size : {3u, 8u, 9u, 13u}) {
    std::vector<uint8_t> buf(size);
    for (size_t i = 0; i < size; ++i) buf[i] = uint8_t(0x9D * (i + 1) + 0x35);
    auto bitAt = [&](size_t p) { return uint64_t((buf[p >> 3] >> (p & 7)) & 1); };
    for (size_t at = 0; at < size * 8; ++at) {
      Reader base(view(buf));
      base.SkipBits(at);
      uint64_t peeked = base.Peek();
      for (size_t i = 0; i < 57; ++i) {
        ASSERT_EQ((peeked >> i) & 1, at + i < size * 8 ? bitAt(at + i) : 0) << size << " " << at;
      }
      for (unsigned n = 1; n <= 64 && at + n <= size * 8; ++n) {
        Reader r = base;
        uint64_t want = 0;
        for (unsigned i = 0; i < n; ++i) want |= bitAt(at + i) << i;
        ASSERT_EQ(r.ReadBitsToUint64(n), want) << size << " " << at << " " << n;
        ASSERT_EQ(r.Pos(), at + n);
      }
    }
  }
}

TEST(BitReader, ReadBitsPacksFromBitZero) {
  BitWriter w;
  w.bits(1, 1);
  for (int i = 0; i < 20; ++i) w.u8(uint8_t(i * 13));
  w.bits(0x5, 3);
  Reader r(view(w.data()));
  r.ReadBit();
  auto got = r.ReadBits(20 * 8 + 3);
  ASSERT_EQ(got.size(), 21u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], uint8_t(i * 13)) << i;
  EXPECT_EQ(got[20], 0x5);

  std::vector<uint8_t> aligned = {1, 2, 3, 0xFF};
  Reader a(view(aligned));
  EXPECT_EQ(a.ReadBytes(3), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(a.ReadBits(5), (std::vector<uint8_t>{0x1F}));
}

TEST(BitReader, SerializedAndPackedIntegers) {
  struct Case {
    std::vector<bool> bits;
    uint32_t max, want;
    size_t consumed;
  };
  for (const Case& c :
       std::vector<Case>{{{1, 1, 1}, 15, 7, 3},
                         {{1, 1, 0, 1}, 15, 11, 4},
                         {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 16384, 8192, 14},
                         {{}, 1, 0, 0}}) {
    BitWriter w;
    for (bool b : c.bits) w.bit(b);
    w.u32(0);
    Reader r(view(w.data()));
    EXPECT_EQ(r.ReadSerializedInt(c.max), c.want);
    EXPECT_EQ(r.Pos(), c.consumed);
  }

  std::vector<uint8_t> packed = {0x03, 0x04};
  Reader p(view(packed));
  EXPECT_EQ(p.ReadIntPacked(), 257u);
  // A packed integer may start at any bit.
  for (uint32_t v : {0u, 1u, 127u, 128u, 300000u, 0xFFFFFFFFu}) {
    BitWriter w;
    w.bit(true).intPacked(v);
    Reader r(view(w.data()));
    r.ReadBit();
    EXPECT_EQ(r.ReadIntPacked(), v);
    EXPECT_TRUE(r.Ok());
  }
  // Five groups at most, even when the fifth says "more".
  std::vector<uint8_t> six = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02};
  Reader f(view(six));
  f.ReadIntPacked();
  EXPECT_EQ(f.Pos(), 40u);
  // A group that does not fit sets the error.
  std::vector<uint8_t> cut = {0x01};
  Reader c(view(cut));
  c.ReadIntPacked();
  EXPECT_FALSE(c.Ok());
}

TEST(BitReader, Strings) {
  BitWriter w;
  w.bit(false).fstring("None").fstring16({0x41}).fstring16({0x48, 0xD800, 0x20AC}).i32(0);
  w.i32(1).u8(0);
  Reader r(view(w.data()));
  r.ReadBit();
  EXPECT_EQ(r.ReadFString(), "None");
  EXPECT_EQ(r.ReadFString(), "A");
  EXPECT_EQ(r.ReadFString(), "H\xEF\xBF\xBD\xE2\x82\xAC");
  EXPECT_EQ(r.ReadFString(), "");
  EXPECT_EQ(r.ReadFString(), "");
  EXPECT_TRUE(r.Ok());

  // Lengths beyond the data, in both directions and at the extremes, leave the error set and
  // allocate nothing.
  for (int32_t len : {5, 2147483647, -3, -2147483647 - 1}) {
    BitWriter b;
    b.i32(len).bytes("abc");
    Reader s(view(b.data()));
    EXPECT_EQ(s.ReadFString(), "") << len;
    EXPECT_EQ(s.Err(), &ErrOverrun()) << len;
    EXPECT_EQ(s.ReadUint8(), 0) << len;
  }
}

TEST(BitReader, StickyErrorAndBitLimit) {
  std::vector<uint8_t> two = {0xFF, 0xFF};
  Reader r(view(two), 11);
  EXPECT_EQ(r.LastBit(), 11u);
  EXPECT_EQ(r.ReadBitsToUint32(11), 0x7FFu);
  EXPECT_TRUE(r.AtEnd());
  EXPECT_FALSE(r.ReadBit());
  ASSERT_NE(r.Err(), nullptr);
  EXPECT_EQ(r.Err()->text(), "bitreader: read past end of buffer");

  // A read that does not fit consumes nothing, and later reads that would fit give zero.
  Reader s(view(two));
  s.ReadBitsToUint32(4);
  EXPECT_EQ(s.ReadUint16(), 0);
  EXPECT_EQ(s.Pos(), 4u);
  EXPECT_EQ(s.ReadBitsToUint32(4), 0u);
  EXPECT_TRUE(s.ReadBits(4).empty());
  EXPECT_FALSE(s.Ok());

  Reader t(view(two), 1000);
  EXPECT_EQ(t.LastBit(), 16u);
}

TEST(Vectors, QuantizedVectors) {
  // 20 bits per component; with the extra-info flag the values are scaled.
  for (bool flag : {false, true}) {
    BitWriter w;
    w.serializedInt(20 | (flag ? 64 : 0), 128);
    for (int64_t v : {12345, -2, 0}) w.bits(uint64_t(v) & 0xFFFFF, 20);
    Reader r(view(w.data()));
    Vec3 got = readQuantizedVector(r, 100);
    double div = flag ? 100 : 1;
    EXPECT_EQ(got, (Vec3{12345 / div, -2 / div, 0}));
    EXPECT_EQ(r.Pos(), w.numBits());
  }
  // Zero bits: three floats, 32-bit without the flag and 64-bit with it.
  BitWriter f;
  f.serializedInt(0, 128).f32(1.5f).f32(-2).f32(3);
  f.serializedInt(64, 128).f64(1e10).f64(-0.125).f64(7);
  Reader r(view(f.data()));
  EXPECT_EQ(readQuantizedVector(r, 10), (Vec3{1.5, -2, 3}));
  EXPECT_EQ(readQuantizedVector(r, 10), (Vec3{1e10, -0.125, 7}));
  EXPECT_EQ(r.Pos(), f.numBits());

  // Levels pick the scale; versions without packed vectors read nothing.
  for (auto [level, scale] : std::vector<std::pair<int, double>>{{0, 1}, {1, 100}, {2, 10}}) {
    BitWriter w;
    w.serializedInt(8 | 64, 128).bits(200, 8).bits(128, 8).bits(0, 8);
    Reader q(view(w.data()));
    EXPECT_EQ(serializeQuantizedVector(q, 32, level), (Vec3{-56 / scale, -128 / scale, 0}));
  }
  for (int32_t version : {22, 26}) {
    Reader q(view(f.data()));
    EXPECT_EQ(serializeQuantizedVector(q, version, 1), Vec3{});
    EXPECT_EQ(q.Pos(), 0u);
  }
}

TEST(Vectors, ConditionalVectorsAndRotators) {
  BitWriter w;
  w.bit(false);                                       // absent
  w.bit(true).bit(false).f64(1).f64(2).f64(3);        // full precision
  w.bit(true).bit(true).serializedInt(16 | 64, 128);  // quantized, scale 10
  w.bits(uint64_t(-50) & 0xFFFF, 16).bits(100, 16).bits(0, 16);
  Reader r(view(w.data()));
  EXPECT_EQ(conditionallySerializeQuantizedVector(r, 32), Vec3{});
  EXPECT_EQ(conditionallySerializeQuantizedVector(r, 32), (Vec3{1, 2, 3}));
  EXPECT_EQ(conditionallySerializeQuantizedVector(r, 32), (Vec3{-5, 10, 0}));
  EXPECT_EQ(r.Pos(), w.numBits());

  BitWriter rot;
  rot.bit(true).u8(64).bit(true).u8(128).bit(true).u8(0);
  rot.bit(false).bit(true).u16(16384).bit(false);
  Reader q(view(rot.data()));
  EXPECT_EQ(readRotationByte(q), (Rotator{90, 180, 0}));
  EXPECT_EQ(readRotationShort(q), (Rotator{0, 90, 0}));
  // Running out gives zero for that and the following components.
  std::vector<uint8_t> cut = {0x03, 0x01};  // pitch present, its byte cut short
  Reader c(view(cut), 5);
  EXPECT_EQ(readRotationByte(c), Rotator{});
  EXPECT_FALSE(c.Ok());
}

TEST(ByteReader, ValuesViewsAndLimits) {
  ByteWriter w;
  w.u8(7).u32(0xDEADBEEF).u64(0x1122334455667788ull).i32(-5).f32(2.5f).intPacked(257);
  w.fstring("None").fname("Pawn").hardcodedName(0).hardcodedName(255).bytes("xyz");
  byteReader r(view(w.data()));
  EXPECT_EQ(r.ReadUint8(), 7);
  EXPECT_EQ(r.ReadUint32(), 0xDEADBEEFu);
  EXPECT_EQ(r.ReadUint64(), 0x1122334455667788ull);
  EXPECT_EQ(r.ReadInt32(), -5);
  EXPECT_EQ(r.ReadFloat32(), 2.5f);
  EXPECT_EQ(r.ReadIntPacked(), 257u);
  EXPECT_EQ(r.ReadFString(), "None");
  EXPECT_EQ(r.ReadFName(), "Pawn");
  EXPECT_EQ(r.ReadFName(), "$0");
  EXPECT_EQ(r.ReadFName(), "$255");
  Bytes v = r.take(3);
  EXPECT_EQ(v.data(), w.data().data() + w.size() - 3);  // a view, not a copy
  EXPECT_TRUE(r.AtEnd());
  EXPECT_TRUE(r.Ok());
  EXPECT_TRUE(r.take(1).empty());
  ASSERT_NE(r.Err(), nullptr);
  EXPECT_EQ(r.Err()->text(), "netstream: read past end of buffer");

  // Packed integers: the sixth byte is read, and one saying "more" again is an error.
  std::vector<uint8_t> six = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02};
  byteReader p(view(six));
  p.ReadIntPacked();
  EXPECT_TRUE(p.Ok());
  EXPECT_TRUE(p.AtEnd());
  std::vector<uint8_t> seven = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0x00};
  byteReader q(view(seven));
  q.ReadIntPacked();
  EXPECT_FALSE(q.Ok());

  // Strings beyond ±1 MiB are refused outright; ones beyond the data leave the error set.
  for (int32_t len : {(1 << 20) + 1, -(1 << 20) - 1, 10, -10}) {
    ByteWriter b;
    b.i32(len).bytes("abcdef");
    byteReader s(view(b.data()));
    EXPECT_EQ(s.ReadFString(), "") << len;
    EXPECT_FALSE(s.Ok()) << len;
    EXPECT_EQ(s.ReadUint8(), 0) << len;
  }
  ByteWriter u;
  u.i32(-2).u8(0x41).u8(0).u8(0).u8(0);
  byteReader s(view(u.data()));
  EXPECT_EQ(s.ReadFString(), "A");
}

}  // namespace
}  // namespace netstream
