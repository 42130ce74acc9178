/*
 * Names channels by hard-coded index or stored string, and collects the bunches of one packet by
 * running forEachPacketBunch with a callback that keeps a copy of each.
 */
#include "netstream/bunches.h"

#include <charconv>

namespace netstream {

std::string channelName(uint32_t index) {
  switch (index) {
    case 0:
      return "None";
    case 6:
      return "Control";
    case 7:
      return "Voice";
    case 8:
      return "Actor";
    default:
      break;
  }
  // "EName_<index>" without a formatting pass: every bunch of a channel carries its name.
  char buf[16] = "EName_";
  auto end = std::to_chars(buf + 6, buf + sizeof buf, index).ptr;
  return std::string(buf, size_t(end - buf));
}

std::string readFNameBits(BitReader& r) {
  wire::FName name = r.ReadFName();
  return name.Hardcoded ? channelName(name.Index) : std::move(name.Text);
}

std::vector<Bunch> ReadPacketBunches(const Header& h, Bytes packet, BunchStats& stats, float time) {
  std::vector<Bunch> out;
  Bunch b;
  forEachPacketBunch(h, packet, stats, time, b, [&](Bunch& got) {
    // The copy must own its bits: b is reused for the next bunch, and a view would tie the result
    // to the packet's lifetime.
    got.ownPayload();
    out.push_back(got);
  });
  return out;
}

}  // namespace netstream
