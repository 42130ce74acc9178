/*
 * Writes packets bit by bit with the netwriter helpers, reads them back through ReadPacketBunches
 * and compares both the bunches and the counters in BunchStats. The cases cover the end marker,
 * header layouts on both sides of the engine version thresholds, and a payload length that
 * overruns its packet. Channel names are checked apart from packets, through channelName and
 * readFNameBits.
 */
#include "netstream/bunches.h"

#include <gtest/gtest.h>

#include "netwriter/netwriter.h"

namespace netstream {
namespace {

using netwriter::BitWriter;
using netwriter::BunchFields;

Bytes view(const std::vector<uint8_t>& v) {
  return {v.data(), v.size()};
}

Header withEngine(uint32_t v) {
  Header h = netwriter::modernHeader();
  h.EngineNetworkVersion = v;
  return h;
}

TEST(ReadPacketBunches, EndMarkerAndMalformedPackets) {
  Header h = withEngine(32);
  struct Case {
    std::vector<uint8_t> packet;
    int64_t packets, malformed;
  };
  // 0x01 holds the end marker in bit 0 and so zero readable bits: a good packet without bunches.
  // An empty packet, or one whose last byte is zero, has no marker and counts as malformed, not as
  // a packet.
  for (const Case& c :
       std::vector<Case>{{{0x01}, 1, 0}, {{}, 0, 1}, {{0x80, 0x00}, 0, 1}, {{0x00}, 0, 1}}) {
    BunchStats st;
    EXPECT_TRUE(ReadPacketBunches(h, view(c.packet), st, 0).empty());
    EXPECT_EQ(st.Packets, c.packets);
    EXPECT_EQ(st.Malformed, c.malformed);
  }
}

TEST(ReadPacketBunches, HeaderFieldsByEngineVersion) {
  for (uint32_t v : {2u, 5u, 6u, 7u, 8u, 32u, 36u}) {
    Header h = withEngine(v);
    BitWriter pk;
    BunchFields open{.ch = 7, .open = true, .reliable = true, .pkgMapExport = true};
    open.payload.bits(0x2D, 6);
    // Channel 1234 stays below the 10240 bound of the old channel field, so the same value fits
    // the layouts before and after version 3.
    BunchFields piece{.ch = 1234,
                      .close = true,
                      .closeReason = 3,
                      .mustBeMapped = true,
                      .partial = true,
                      .partialInitial = false,
                      .partialFinal = true};
    piece.payload.u16(0xBEEF).bit(true);
    netwriter::bunch(pk, int32_t(v), open);
    netwriter::bunch(pk, int32_t(v), piece);
    BunchStats st;
    auto got = ReadPacketBunches(h, view(pk.packet()), st, 12.5f);
    ASSERT_EQ(got.size(), 2u) << v;
    EXPECT_TRUE(got[0].Open) << v;
    EXPECT_TRUE(got[0].Reliable) << v;
    EXPECT_TRUE(got[0].HasPackageMapExport) << v;
    EXPECT_EQ(got[0].ChIndex, 7u) << v;
    // Before version 6 the header has no name, so ChName stays empty.
    EXPECT_EQ(got[0].ChName, v >= 6 ? "Actor" : "") << v;
    EXPECT_EQ(got[0].NumBits, 6u) << v;
    EXPECT_EQ(got[0].Payload, std::vector<uint8_t>{0x2D}) << v;
    EXPECT_EQ(got[0].TimeSeconds, 12.5f) << v;
    EXPECT_TRUE(got[1].Close) << v;
    EXPECT_EQ(got[1].CloseReason, v >= 7 ? 3u : 0u) << v;
    EXPECT_EQ(got[1].ChIndex, 1234u) << v;
    EXPECT_TRUE(got[1].Partial && got[1].PartialFinal && !got[1].PartialInitial) << v;
    EXPECT_TRUE(got[1].HasMustBeMappedGUID) << v;
    EXPECT_EQ(got[1].NumBits, 17u) << v;
    BitReader d = got[1].Data();
    EXPECT_EQ(d.ReadUint16(), 0xBEEF) << v;
    EXPECT_EQ(d.EngineNetworkVersion, int32_t(v)) << v;
    EXPECT_EQ(st.Bunches, 2) << v;
    EXPECT_EQ(st.OpenBunches, 1) << v;
    EXPECT_EQ(st.CloseBunches, 1) << v;
    EXPECT_EQ(st.PartialBunch, 1) << v;
    EXPECT_EQ(st.PkgMapExport, 1) << v;
    EXPECT_EQ(st.MustBeMapped, 1) << v;
    EXPECT_EQ(st.MaxChIndex, 1234u) << v;
  }
}

TEST(ReadPacketBunches, PayloadPastTheEndIsMalformedAndEndsThePacket) {
  Header h = withEngine(32);
  BitWriter pk;
  BunchFields first{.ch = 2};
  first.payload.u8(0x55);
  netwriter::bunch(pk, 32, first);
  // A second bunch header claiming 200 bits with only 8 behind it.
  pk.bit(false).bit(false).bit(false).intPacked(3).bit(false).bit(false).bit(false);
  // 200 is a legal length, below 16384, so the check that fails is the one against the 8 bits
  // left.
  pk.serializedInt(200, 16384).u8(0xFF);
  BunchStats st;
  auto got = ReadPacketBunches(h, view(pk.packet()), st, 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Payload, std::vector<uint8_t>{0x55});
  EXPECT_EQ(st.Malformed, 1);
  EXPECT_EQ(st.Packets, 1);
}

TEST(ChannelNames, HardcodedAndStringNames) {
  EXPECT_EQ(channelName(0), "None");
  EXPECT_EQ(channelName(6), "Control");
  EXPECT_EQ(channelName(7), "Voice");
  EXPECT_EQ(channelName(8), "Actor");
  EXPECT_EQ(channelName(9), "EName_9");
  BitWriter w;
  // A clear bit introduces a string name with its number, a set bit a packed index. They are
  // written back to back, so the second read also proves that the first used up the number.
  w.bit(false).fstring("Custom").u32(0).bit(true).intPacked(102);
  BitReader r(view(w.data()));
  EXPECT_EQ(readFNameBits(r), "Custom");
  EXPECT_EQ(readFNameBits(r), "EName_102");
}

}  // namespace
}  // namespace netstream
