#include "netstream/vectors.h"

#include <gtest/gtest.h>

#include "netwriter/netwriter.h"

namespace netstream {
namespace {

using netwriter::BitWriter;

Bytes view(const std::vector<uint8_t>& v) {
  return {v.data(), v.size()};
}

TEST(Vectors, QuantizedVectors) {
  // 20 bits per component; with the extra-info flag the values are scaled.
  for (bool flag : {false, true}) {
    BitWriter w;
    w.serializedInt(20 | (flag ? 64 : 0), 128);
    for (int64_t v : {12345, -2, 0}) w.bits(uint64_t(v) & 0xFFFFF, 20);
    BitReader r(view(w.data()));
    Vec3 got = readQuantizedVector(r, 100);
    double div = flag ? 100 : 1;
    EXPECT_EQ(got, (Vec3{12345 / div, -2 / div, 0}));
    EXPECT_EQ(r.Pos(), w.numBits());
  }
  // Zero bits: three floats, 32-bit without the flag and 64-bit with it.
  BitWriter f;
  f.serializedInt(0, 128).f32(1.5f).f32(-2).f32(3);
  f.serializedInt(64, 128).f64(1e10).f64(-0.125).f64(7);
  BitReader r(view(f.data()));
  EXPECT_EQ(readQuantizedVector(r, 10), (Vec3{1.5, -2, 3}));
  EXPECT_EQ(readQuantizedVector(r, 10), (Vec3{1e10, -0.125, 7}));
  EXPECT_EQ(r.Pos(), f.numBits());

  // Levels pick the scale; versions without packed vectors read nothing.
  for (auto [level, scale] : std::vector<std::pair<int, double>>{{0, 1}, {1, 100}, {2, 10}}) {
    BitWriter w;
    w.serializedInt(8 | 64, 128).bits(200, 8).bits(128, 8).bits(0, 8);
    BitReader q(view(w.data()));
    EXPECT_EQ(serializeQuantizedVector(q, 32, level), (Vec3{-56 / scale, -128 / scale, 0}));
  }
}

// Every component width decodes the same whether the components share one word, take one each
// or run to the end of the data; one bit short gives zeros and the reader's error.
TEST(Vectors, QuantizedVectorWidths) {
  for (unsigned bits : {1u, 8u, 19u, 20u, 40u, 56u, 57u, 63u}) {
    const uint64_t mask = bits == 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
    const int64_t top =
        (int64_t(1) << (bits - 1)) - 1;  // largest value; its negation - 1 is the least
    BitWriter w;
    w.serializedInt(bits, 128);
    for (int64_t v : {top, -top - 1, int64_t(0)}) w.bits(uint64_t(v) & mask, bits);
    const Vec3 want{double(top), double(-top - 1), 0};
    for (size_t cut : {size_t(0), size_t(1)}) {
      SCOPED_TRACE(testing::Message() << bits << " bits, cut " << cut);
      BitReader r(view(w.data()), w.numBits() - cut);
      EXPECT_EQ(readQuantizedVector(r, 10), cut == 0 ? want : Vec3{});
      EXPECT_EQ(r.Ok(), cut == 0);
    }
  }
}

// Before large world coordinates (and at 26, which serializes like 21) vectors are the classic
// packed form: a width below the level's limit, then biased components of width + 2 bits.
TEST(Vectors, ClassicPackedVectors) {
  struct Case {
    int level;
    uint32_t maxBits;
    double scale;
  } cases[] = {{QuantRoundWholeNumber, 24, 1},
               {QuantRoundOneDecimal, 24, 10},
               {QuantRoundTwoDecimals, 30, 100}};
  for (int32_t version : {20, 22, 26}) {
    for (const Case& c : cases) {
      const uint32_t bits = 17;  // bias 2^18, 19 bits per component
      const int64_t bias = int64_t(1) << (bits + 1);
      BitWriter w;
      w.bit(true).serializedInt(bits, c.maxBits);
      for (int64_t v : {-123456, 0, 98765}) w.bits(uint64_t(v + bias), bits + 2);
      BitReader r(view(w.data()));
      r.ReadBit();
      Vec3 got = serializeQuantizedVector(r, version, c.level);
      EXPECT_EQ(got, (Vec3{double(float(-123456) / float(c.scale)), 0,
                           double(float(98765) / float(c.scale))}))
          << version << " " << c.level;
      EXPECT_EQ(r.Pos(), w.numBits());
    }
    // Spawn information: full vectors are 32-bit floats, quantized ones the one-decimal form.
    BitWriter s;
    s.bit(true).bit(false).f32(1.5f).f32(-2).f32(3);
    s.bit(true).bit(true).serializedInt(3, 24).bits(uint64_t(16 + 5), 5).bits(16, 5).bits(0, 5);
    BitReader q(view(s.data()));
    EXPECT_EQ(conditionallySerializeQuantizedVector(q, version), (Vec3{1.5, -2, 3}));
    EXPECT_EQ(conditionallySerializeQuantizedVector(q, version), (Vec3{0.5, 0, -1.6f}));
    EXPECT_EQ(q.Pos(), s.numBits());
    // Running out inside a component gives zero.
    BitReader cut(view(s.data()), s.numBits() - 3);
    conditionallySerializeQuantizedVector(cut, version);
    EXPECT_EQ(conditionallySerializeQuantizedVector(cut, version), Vec3{});
    EXPECT_FALSE(cut.Ok());
  }
}

TEST(Vectors, ConditionalVectorsAndRotators) {
  BitWriter w;
  w.bit(false);                                       // absent
  w.bit(true).bit(false).f64(1).f64(2).f64(3);        // full precision
  w.bit(true).bit(true).serializedInt(16 | 64, 128);  // quantized, scale 10
  w.bits(uint64_t(-50) & 0xFFFF, 16).bits(100, 16).bits(0, 16);
  BitReader r(view(w.data()));
  EXPECT_EQ(conditionallySerializeQuantizedVector(r, 32), Vec3{});
  EXPECT_EQ(conditionallySerializeQuantizedVector(r, 32), (Vec3{1, 2, 3}));
  EXPECT_EQ(conditionallySerializeQuantizedVector(r, 32), (Vec3{-5, 10, 0}));
  EXPECT_EQ(r.Pos(), w.numBits());

  BitWriter rot;
  rot.bit(true).u8(64).bit(true).u8(128).bit(true).u8(0);
  rot.bit(false).bit(true).u16(16384).bit(false);
  BitReader q(view(rot.data()));
  EXPECT_EQ(readRotationByte(q), (Rotator{90, 180, 0}));
  EXPECT_EQ(readRotationShort(q), (Rotator{0, 90, 0}));
  // Running out gives zero for that and the following components.
  std::vector<uint8_t> cut = {0x03, 0x01};  // pitch present, its byte cut short
  BitReader c(view(cut), 5);
  EXPECT_EQ(readRotationByte(c), Rotator{});
  EXPECT_FALSE(c.Ok());
}

}  // namespace
}  // namespace netstream
