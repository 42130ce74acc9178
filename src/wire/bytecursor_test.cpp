#include "wire/bytecursor.h"

#include <gtest/gtest.h>

#include "netwriter/netwriter.h"

namespace wire {
namespace {

using netwriter::ByteWriter;

// The view does not own the bytes: the vector must outlive the cursor.
Bytes view(const std::vector<uint8_t>& v) {
  return {v.data(), v.size()};
}

TEST(ByteCursor, ValuesViewsAndLimits) {
  ByteWriter w;
  w.u8(7).u32(0xDEADBEEF).u64(0x1122334455667788ull).i32(-5).f32(2.5f).intPacked(257);
  w.fstring("None").fname("Pawn").hardcodedName(0).hardcodedName(255).bytes("xyz");
  ByteCursor r(view(w.data()));
  EXPECT_EQ(r.ReadUint8(), 7);
  EXPECT_EQ(r.ReadUint32(), 0xDEADBEEFu);
  EXPECT_EQ(r.ReadUint64(), 0x1122334455667788ull);
  EXPECT_EQ(r.ReadInt32(), -5);
  EXPECT_EQ(r.ReadFloat32(), 2.5f);
  EXPECT_EQ(r.ReadIntPacked(), 257u);
  EXPECT_EQ(r.ReadFString(), "None");
  FName pawn = r.ReadFName();
  EXPECT_FALSE(pawn.Hardcoded);
  EXPECT_EQ(pawn.Text, "Pawn");
  for (uint32_t index : {0u, 255u}) {
    FName n = r.ReadFName();
    EXPECT_TRUE(n.Hardcoded);
    EXPECT_EQ(n.Index, index);
  }
  Bytes v = r.take(3);
  EXPECT_EQ(v.data(), w.data().data() + w.size() - 3);  // a view, not a copy
  EXPECT_TRUE(r.AtEnd());
  EXPECT_TRUE(r.Ok());
  EXPECT_TRUE(r.take(1).empty());
  ASSERT_NE(r.Err(), nullptr);
  EXPECT_EQ(r.Err()->text(), "bytecursor: read past end of buffer");

  // Packed integers: the sixth byte is read, and one saying "more" again is an error.
  std::vector<uint8_t> six = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02};
  ByteCursor p(view(six));
  p.ReadIntPacked();
  EXPECT_TRUE(p.Ok());
  EXPECT_TRUE(p.AtEnd());
  std::vector<uint8_t> seven = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0x00};
  ByteCursor q(view(seven));
  q.ReadIntPacked();
  EXPECT_FALSE(q.Ok());

  // Strings beyond ±1 MiB are refused outright; ones beyond the data leave the error set.
  for (int32_t len : {(1 << 20) + 1, -(1 << 20) - 1, 10, -10}) {
    ByteWriter b;
    b.i32(len).bytes("abcdef");
    ByteCursor s(view(b.data()));
    std::string out = "kept from before";
    s.ReadFStringInto(out);
    EXPECT_EQ(out, "") << len;
    EXPECT_FALSE(s.Ok()) << len;
    EXPECT_EQ(s.ReadUint8(), 0) << len;
  }
  ByteWriter u;
  u.i32(-2).u8(0x41).u8(0).u8(0).u8(0);
  ByteCursor s(view(u.data()));
  std::string out = "longer text before";
  s.ReadFStringInto(out);  // UTF-16 is appended to a cleared buffer
  EXPECT_EQ(out, "A");
}

}  // namespace
}  // namespace wire
