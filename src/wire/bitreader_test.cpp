#include "wire/bitreader.h"

#include <gtest/gtest.h>

#include "netwriter/netwriter.h"

namespace wire {
namespace {

using netwriter::BitWriter;

Bytes view(const std::vector<uint8_t>& v) {
  return {v.data(), v.size()};
}

TEST(BitReader, BitOrderAndStraddlingReads) {
  std::vector<uint8_t> b5 = {0x05};
  BitReader r(view(b5));
  std::vector<bool> got;
  for (int i = 0; i < 8; ++i) got.push_back(r.ReadBit());
  EXPECT_EQ(got, (std::vector<bool>{1, 0, 1, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(r.AtEnd());

  std::vector<uint8_t> ff00 = {0xFF, 0x00};
  BitReader s(view(ff00));
  EXPECT_EQ(s.ReadBitsToUint32(3), 7u);
  EXPECT_EQ(s.ReadBitsToUint32(8), 0x1Fu);
  EXPECT_EQ(s.Pos(), 11u);

  // Multi-byte values at odd bit positions, and bits past the 32nd dropped.
  BitWriter w;
  w.bits(5, 3).u64(0x0123456789ABCDEFull).f32(1.5f).f64(-2.25).u16(0xBEEF).bits(0xFFFFFFFFFull, 36);
  BitReader t(view(w.data()));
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
      BitReader base(view(buf));
      base.SkipBits(at);
      uint64_t peeked = base.Peek();
      for (size_t i = 0; i < 57; ++i) {
        ASSERT_EQ((peeked >> i) & 1, at + i < size * 8 ? bitAt(at + i) : 0) << size << " " << at;
      }
      for (unsigned n = 1; n <= 64 && at + n <= size * 8; ++n) {
        BitReader r = base;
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
  BitReader r(view(w.data()));
  r.ReadBit();
  auto got = r.ReadBits(20 * 8 + 3);
  ASSERT_EQ(got.size(), 21u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], uint8_t(i * 13)) << i;
  EXPECT_EQ(got[20], 0x5);

  // Every length and start bit, up to the buffer's very end, against single-bit reads.
  std::vector<uint8_t> data(40);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 37 + 11);
  for (size_t start = 0; start < 8; ++start) {
    for (size_t n = 0; start + n <= data.size() * 8; n += 5) {
      BitReader bulk(view(data)), single(view(data));
      bulk.SkipBits(start);
      single.SkipBits(start);
      std::vector<uint8_t> want((n + 7) / 8);
      for (size_t b = 0; b < n; ++b) want[b / 8] |= uint8_t(single.ReadBit()) << (b % 8);
      ASSERT_EQ(bulk.ReadBits(n), want) << start << " " << n;
      ASSERT_EQ(bulk.Pos(), start + n);
    }
  }

  std::vector<uint8_t> aligned = {1, 2, 3, 0xFF};
  BitReader a(view(aligned));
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
    BitReader r(view(w.data()));
    EXPECT_EQ(r.ReadSerializedInt(c.max), c.want);
    EXPECT_EQ(r.Pos(), c.consumed);
  }

  std::vector<uint8_t> packed = {0x03, 0x04};
  BitReader p(view(packed));
  EXPECT_EQ(p.ReadIntPacked(), 257u);
  // A packed integer may start at any bit.
  for (uint32_t v : {0u, 1u, 127u, 128u, 300000u, 0xFFFFFFFFu}) {
    BitWriter w;
    w.bit(true).intPacked(v);
    BitReader r(view(w.data()));
    r.ReadBit();
    EXPECT_EQ(r.ReadIntPacked(), v);
    EXPECT_TRUE(r.Ok());
  }
  // Five groups at most, even when the fifth says "more".
  std::vector<uint8_t> six = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02};
  BitReader f(view(six));
  f.ReadIntPacked();
  EXPECT_EQ(f.Pos(), 40u);
  // A group that does not fit sets the error.
  std::vector<uint8_t> cut = {0x01};
  BitReader c(view(cut));
  c.ReadIntPacked();
  EXPECT_FALSE(c.Ok());
}

TEST(BitReader, Strings) {
  BitWriter w;
  w.bit(false).fstring("None").fstring16({0x41}).fstring16({0x48, 0xD800, 0x20AC}).i32(0);
  w.i32(1).u8(0);
  BitReader r(view(w.data()));
  r.ReadBit();
  EXPECT_EQ(r.ReadFString(), "None");
  EXPECT_EQ(r.ReadFString(), "A");
  EXPECT_EQ(r.ReadFString(), "H\xEF\xBF\xBD\xE2\x82\xAC");
  EXPECT_EQ(r.ReadFString(), "");
  EXPECT_EQ(r.ReadFString(), "");
  EXPECT_TRUE(r.Ok());

  // Into one reused buffer: each string replaces the one before, the empty ones included.
  BitReader again(view(w.data()));
  again.ReadBit();
  std::string out;
  for (const char* want : {"None", "A", "H\xEF\xBF\xBD\xE2\x82\xAC", "", ""}) {
    again.ReadFStringInto(out);
    EXPECT_EQ(out, want);
  }

  // Lengths beyond the data, in both directions and at the extremes, leave the error set and
  // allocate nothing.
  for (int32_t len : {5, 2147483647, -3, -2147483647 - 1}) {
    BitWriter b;
    b.i32(len).bytes("abc");
    BitReader s(view(b.data()));
    std::string out = "kept from before";
    s.ReadFStringInto(out);
    EXPECT_EQ(out, "") << len;
    EXPECT_EQ(s.Err(), &ErrOverrun()) << len;
    EXPECT_EQ(s.ReadUint8(), 0) << len;
  }
}

TEST(BitReader, StickyErrorAndBitLimit) {
  std::vector<uint8_t> two = {0xFF, 0xFF};
  BitReader r(view(two), 11);
  EXPECT_EQ(r.LastBit(), 11u);
  EXPECT_EQ(r.ReadBitsToUint32(11), 0x7FFu);
  EXPECT_TRUE(r.AtEnd());
  EXPECT_FALSE(r.ReadBit());
  ASSERT_NE(r.Err(), nullptr);
  EXPECT_EQ(r.Err()->text(), "bitreader: read past end of buffer");

  // A read that does not fit consumes nothing, and later reads that would fit give zero.
  BitReader s(view(two));
  s.ReadBitsToUint32(4);
  EXPECT_EQ(s.ReadUint16(), 0);
  EXPECT_EQ(s.Pos(), 4u);
  EXPECT_EQ(s.ReadBitsToUint32(4), 0u);
  EXPECT_TRUE(s.ReadBits(4).empty());
  EXPECT_FALSE(s.Ok());

  BitReader t(view(two), 1000);
  EXPECT_EQ(t.LastBit(), 16u);
}

}  // namespace
}  // namespace wire
