#include "wire/bytes.h"

#include <gtest/gtest.h>

#include "netwriter/netwriter.h"
#include "wire/bitreader.h"
#include "wire/bytecursor.h"

namespace wire {
namespace {

// Every reader of the engine's strings decodes UTF-16 the same way: a name outside the Basic
// Multilingual Plane (a surrogate pair) is one code point whether it is read from a byte-aligned
// layout or from the bit stream, at any bit offset.
TEST(Utf16, SameTextFromEveryReader) {
  struct Case {
    std::vector<uint16_t> units;
    std::string utf8;
  };
  const std::vector<Case> cases = {
      {{0x41, 0xE9, 0x20AC}, "A\xC3\xA9\xE2\x82\xAC"},
      {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},                 // U+1F600, a pair
      {{0x50, 0xDBFF, 0xDFFF, 0x51}, "P\xF4\x8F\xBF\xBFQ"},   // U+10FFFF
      {{0x48, 0xD800, 0x20AC}, "H\xEF\xBF\xBD\xE2\x82\xAC"},  // high without its low
      {{0xDC00, 0x41},
       "\xEF\xBF\xBD"
       "A"},                              // a low alone
      {{0x41, 0xD83D}, "A\xEF\xBF\xBD"},  // high at the end
      {{0x41, 0x0000, 0x42}, "A"},        // text ends at a NUL
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> raw;
    for (uint16_t u : c.units) raw.insert(raw.end(), {uint8_t(u), uint8_t(u >> 8)});
    EXPECT_EQ(utf16ToUtf8(raw), c.utf8);

    netwriter::ByteWriter bw;
    bw.i32(-int32_t(c.units.size() + 1)).bytes(raw).u8(0).u8(0);
    ByteCursor bc(Bytes(bw.data().data(), bw.size()));
    EXPECT_EQ(bc.ReadFString(), c.utf8);
    EXPECT_TRUE(bc.AtEnd());

    for (unsigned offset : {0u, 3u}) {
      netwriter::BitWriter w;
      w.bits(0, offset).fstring16(c.units);
      BitReader r(Bytes(w.data().data(), w.data().size()));
      r.SkipBits(offset);
      EXPECT_EQ(r.ReadFString(), c.utf8) << offset;
      EXPECT_EQ(r.Pos(), w.numBits());
    }
  }
}

TEST(Text, EightBitTextEndsAtItsTerminator) {
  // With and without a terminator, and with bytes after an early zero.
  for (auto [len, text, want] : std::vector<std::tuple<int32_t, std::string, std::string>>{
           {4, std::string("abc\0", 4), "abc"},
           {3, "abc", "abc"},
           {5, std::string("ab\0cd", 5), "ab"}}) {
    netwriter::ByteWriter bw;
    bw.i32(len).bytes(text);
    ByteCursor bc(Bytes(bw.data().data(), bw.size()));
    EXPECT_EQ(bc.ReadFString(), want) << len;
    netwriter::BitWriter w;
    w.bit(true).i32(len).bytes(text);
    BitReader r(Bytes(w.data().data(), w.data().size()));
    r.ReadBit();
    EXPECT_EQ(r.ReadFString(), want) << len;
  }
}

}  // namespace
}  // namespace wire
