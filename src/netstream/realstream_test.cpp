// The real recordings of 2021 to 2023, decoded at the network stream level from their decompressed
// chunks and compared with summaries that were checked by hand (testdata/*.golden.json). Set
// QORV_UPDATE_GOLDEN=1 to rewrite the summaries after a deliberate change, then review the diff.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/json.h"
#include "netstream/stream.h"

namespace netstream {
namespace {

namespace fs = std::filesystem;

const std::string testdata = QORV_TESTDATA_DIR;

// The header chunk is stored unencrypted and uncompressed; its body starts with the magic and
// its 32-bit size sits just before it.
core::Result<Header> headerOf(const std::string& replay) {
  auto file = core::readFile(replay);
  if (!file) return core::fail(file.error());
  // The casts are needed because 0xA1 and 0xF5 do not fit a signed char, and braces forbid
  // narrowing.
  const char magic[4] = {0x3D, char(0xA1), char(0xF5), 0x2C};
  auto at = std::search(file->begin(), file->end(), magic, magic + 4);
  // With fewer than four bytes before the magic, at - 4 would point in front of the buffer.
  if (at == file->end() || at - file->begin() < 4) return core::fail("no header chunk");
  uint32_t size;
  std::memcpy(&size, &*(at - 4), 4);
  size_t offset = size_t(at - file->begin());
  // Subtracting keeps the test free of overflow: with the magic at 20 in a 1000-byte file, at most
  // 980 bytes are allowed.
  if (size > file->size() - offset) return core::fail("header chunk size out of range");
  return ParseHeaderChunk(asBytes(std::string_view(*file).substr(offset, size)));
}

// The decompressed chunks in recording order: every chunk begins with a frame, so the first
// frame's time (after the level index) orders them.
std::vector<std::string> chunksOf(const std::string& dir) {
  std::vector<std::pair<float, std::string>> chunks;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto d = core::readFile(e.path().string());
    // The sort key ends at byte 8: four bytes of level index, then a four-byte float. Files that
    // cannot be read or are shorter take no part.
    if (!d || d->size() < 8) continue;
    float t;
    std::memcpy(&t, d->data() + 4, 4);
    chunks.emplace_back(t, std::move(*d));
  }
  // A directory lists its files in no set order. Only the times are compared, so chunk contents
  // never decide the order.
  std::sort(chunks.begin(), chunks.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& c : chunks) out.push_back(std::move(c.second));
  return out;
}

core::Json point(const OwnerSample& s) {
  // Rounding keeps tiny floating-point differences out of the golden text. The time is widened to
  // double first: 12.3456 becomes 1234.56, then 1235, then 12.35.
  return {{"t", std::round(double(s.TimeSeconds) * 100) / 100},
          {"x", std::round(s.Location.X)},
          {"y", std::round(s.Location.Y)},
          {"z", std::round(s.Location.Z)},
          {"yaw", std::round(s.Rotation.Yaw * 10) / 10}};
}

core::Json summarise(const StreamDecoder& s) {
  const Header& h = s.header();
  const FrameStats& f = s.frameStats();
  const BunchStats& b = s.bunchStats();
  // Precondition: the stream ran with the actor pass, as decoder() is nullptr without it. The
  // default options turn it on.
  const Decoder& d = *s.decoder();
  const ActorStats& a = d.Stats;
  core::Json j;
  j["header"] = {{"network_version", h.NetworkVersion},
                 {"engine_network_version", h.EngineNetworkVersion},
                 {"changelist", h.Changelist},
                 {"branch", h.Branch},
                 {"flags", h.Flags},
                 {"platform", h.Platform},
                 {"levels", h.LevelNames}};
  j["frames"] = {{"chunks", s.chunks()},
                 {"frames", f.Frames},
                 {"packets", f.Packets},
                 {"packet_bytes", f.PacketBytes},
                 {"export_groups", f.ExportGroups},
                 {"export_fields", f.ExportFields},
                 {"external_datas", f.ExternalDatas},
                 {"errors", f.Errors}};
  j["bunches"] = {{"packets", b.Packets},
                  {"bunches", b.Bunches},
                  {"malformed", b.Malformed},
                  {"open", b.OpenBunches},
                  {"close", b.CloseBunches},
                  {"partial", b.PartialBunch},
                  {"max_ch_index", b.MaxChIndex},
                  {"pkg_map_export", b.PkgMapExport},
                  {"must_be_mapped", b.MustBeMapped}};
  j["actors"] = {
      {"channels_opened", a.ChannelsOpened},       {"content_blocks", a.ContentBlocks},
      {"properties_read", a.PropertiesRead},       {"rep_movements", a.RepMovements},
      {"decode_failures", a.DecodeFailures},       {"partials_dropped", a.PartialsDropped},
      {"partials_merged", a.PartialsMerged},       {"partials_abandoned", a.PartialsAbandoned},
      {"must_be_mapped_read", a.MustBeMappedRead}, {"prologue_failures", a.PrologueFailures},
      {"no_open_channel", a.NoOpenChannel},        {"unresolved_paths", a.UnresolvedPaths},
      {"channel_names", d.ChannelNames},           {"net_id_samples", d.NetIdSamples}};
  j["groups_resolved"] = d.GroupsResolved();

  auto pawns = s.Pawns();
  core::Json tracks = core::Json::array();
  int named = 0, bots = 0, long20 = 0;
  for (const PawnTrack& p : pawns) {
    // A bool adds 0 or 1. These two counts cover all pawns, including those too short to be listed
    // below.
    named += !p.Name.empty();
    // An unknown bot flag counts as no bot.
    bots += p.IsBot.value_or(false);
    if (p.Samples.size() < 20) continue;
    long20 += 1;
    // The class is what follows the last dot: /Game/A.B_C gives B_C. Without a dot, npos + 1 wraps
    // to 0 and the whole path stays.
    core::Json t = {{"guid", p.ActorGUID},
                    {"class", p.Group.substr(p.Group.rfind('.') + 1)},
                    {"samples", p.Samples.size()},
                    {"state", p.PlayerState},
                    {"name", p.Name}};
    // null marks a flag that is not known, which differs from false.
    t["bot"] = p.IsBot ? core::Json(*p.IsBot) : core::Json();
    t["account"] = p.AccountID;
    tracks.push_back(t);
  }
  j["pawns"] = {{"with_track", pawns.size()},
                {"named", named},
                {"bots", bots},
                {"with_20_samples", long20},
                {"tracks_of_20_or_more", tracks}};

  // Counted apart from the pawns, because a state can be listed without a pawn that has samples.
  auto states = s.PlayerStates();
  int sNamed = 0, sBots = 0, sAccounts = 0;
  for (const auto& p : states) {
    sNamed += !p.Name.empty();
    sBots += p.IsBot.value_or(false);
    sAccounts += !p.AccountID.empty();
  }
  j["player_states"] = {
      {"total", states.size()}, {"named", sNamed}, {"bots", sBots}, {"with_account", sAccounts}};

  OwnerTrackResult o = s.OwnerTrack();
  core::Json owner = {{"guid", o.GUID}, {"samples", o.Samples.size()}};
  // front, back and the two searches need an element; without samples only the GUID and the zero
  // count are written.
  if (!o.Samples.empty()) {
    // On equal heights both searches return the earliest sample, so the choice is the same in each
    // run.
    auto top = std::max_element(o.Samples.begin(), o.Samples.end(),
                                [](auto& x, auto& y) { return x.Location.Z < y.Location.Z; });
    auto low = std::min_element(o.Samples.begin(), o.Samples.end(),
                                [](auto& x, auto& y) { return x.Location.Z < y.Location.Z; });
    owner["first"] = point(o.Samples.front());
    owner["highest"] = point(*top);
    owner["lowest"] = point(*low);
    owner["last"] = point(o.Samples.back());
  }
  j["owner_external_track"] = owner;
  return j;
}

class RealStream : public ::testing::TestWithParam<std::string> {};

// Decodes one recording from start to end: the header from the replay file, then the chunks in
// time order through a single decoder, since later chunks can rely on what earlier ones exported.
// The result must match the golden file byte for byte.
TEST_P(RealStream, MatchesItsCheckedSummary) {
  const std::string name = GetParam();
  auto h = headerOf(testdata + "/replays/" + name + ".replay");
  ASSERT_TRUE(h) << h.error().text();
  StreamDecoder s(*h);
  for (const std::string& chunk : chunksOf(testdata + "/decompressed/" + name)) {
    s.AddChunk(asBytes(chunk));
  }
  std::string got = core::marshalJson(summarise(s), 2) + "\n";
  const std::string golden =
      std::string(QORV_SOURCE_DIR) + "/src/netstream/testdata/" + name + ".golden.json";
  // Only the presence of the variable counts, whatever its value. The new file is then read back
  // below, so such a run compares the summary with itself.
  if (std::getenv("QORV_UPDATE_GOLDEN") != nullptr) {
    ASSERT_TRUE(core::writeFileAtomic(golden, got, 0644));
  }
  auto want = core::readFile(golden);
  ASSERT_TRUE(want) << want.error().text();
  EXPECT_EQ(got, *want);
}

INSTANTIATE_TEST_SUITE_P(Recordings, RealStream,
                         ::testing::Values("Chapter4_Season5", "fv6-v22.00-client",
                                           "fv6-v19.00-client"),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so
                           // fv6-v22.00-client becomes fv6_v22_00_client.
                           std::string n = info.param;
                           std::replace_if(
                               n.begin(), n.end(), [](char c) { return !isalnum(c); }, '_');
                           return n;
                         });

}  // namespace
}  // namespace netstream
