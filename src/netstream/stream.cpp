/*
 * Turns a replay's chunks into an owner track, pawn tracks and player states. A chunk is split
 * into frames whose external records feed the owner tracker and whose packets feed the optional
 * bunch decoder, with one State accumulating the results. The queries join the decoder's maps by
 * GUID: a pawn leads to its player state, and that to a name, bot flag and account ID. They answer
 * for the chunks added so far.
 */
#include "netstream/stream.h"

#include <map>

namespace netstream {

// Lives on the heap behind s_, so moving a StreamDecoder leaves the address of cache unchanged.
// cache is declared before decoder because the constructor hands it over, and members are
// destroyed in reverse, so the decoder goes first.
struct StreamDecoder::State {
  State(const Header& h, StreamOptions o) : header(h), opts(o) {
    frames.KeepExternal = o.KeepExternal;
    if (o.ActorPass) decoder.emplace(h, cache);
  }
  Header header;
  StreamOptions opts;
  GuidCache cache;
  FrameStats frames;
  BunchStats bunches;
  OwnerTracker owner;
  std::optional<Decoder> decoder;
  int64_t chunks = 0;
  std::vector<Packet> packets;  // the current chunk's, emptied after it; capacity kept
};

StreamDecoder::StreamDecoder(const Header& h, StreamOptions opts)
    : s_(std::make_unique<State>(h, opts)) {}
// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
StreamDecoder::~StreamDecoder() = default;
StreamDecoder::StreamDecoder(StreamDecoder&&) noexcept = default;
StreamDecoder& StreamDecoder::operator=(StreamDecoder&&) noexcept = default;

void StreamDecoder::AddChunk(Bytes raw) {
  State& s = *s_;
  s.chunks += 1;
  readDemoFramesInto(s.header, raw, s.cache, s.frames, s.packets);
  // External payloads and packets point into raw: use them up before returning.
  for (const ExternalBlob& b : s.frames.External) s.owner.add(b);
  s.frames.External.clear();
  if (s.decoder) s.decoder->Run(s.packets, s.bunches);
  s.packets.clear();
}

const Header& StreamDecoder::header() const {
  return s_->header;
}
int64_t StreamDecoder::chunks() const {
  return s_->chunks;
}
OwnerTrackResult StreamDecoder::OwnerTrack() const {
  return s_->owner.result();
}
const FrameStats& StreamDecoder::frameStats() const {
  return s_->frames;
}
const BunchStats& StreamDecoder::bunchStats() const {
  return s_->bunches;
}
const GuidCache& StreamDecoder::cache() const {
  return s_->cache;
}
const Decoder* StreamDecoder::decoder() const {
  return s_->decoder ? &*s_->decoder : nullptr;
}

namespace {

template <class M>
auto findOr(const M& m, uint32_t key) -> const typename M::mapped_type* {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

namespace {

// The pawns of the decoder's layouts whose path marks them as player pawns, with their identity
// from their player states; give(pawns) fills their samples.
template <class Give>
std::vector<PawnTrack> pawnsOf(const Decoder& d, Give&& give) {
  std::map<uint32_t, PawnTrack> pawns;
  for (const auto& [path, actors] : d.GroupActors()) {
    if (path.find(kPawnGroupMarker) == std::string::npos) continue;
    // try_emplace keeps the first entry, so an actor listed under two matching paths stays with
    // the one visited first.
    for (uint32_t a : actors) pawns.try_emplace(a, PawnTrack{.ActorGUID = a, .Group = path});
  }
  // Runs once the pawns are known, since both callers drop samples whose actor has no entry here.
  give(pawns);
  std::vector<PawnTrack> out;
  for (auto& [guid, p] : pawns) {
    if (p.Samples.empty()) continue;
    // Unknown values keep their defaults; an empty IsBot thus means that no flag was found, which
    // differs from false.
    if (const uint32_t* state = findOr(d.PawnState, guid)) {
      p.PlayerState = *state;
      if (const auto* name = findOr(d.StateName, *state)) p.Name = *name;
      if (const auto* bot = findOr(d.StateIsBot, *state)) p.IsBot = *bot;
      if (const auto* id = findOr(d.StateAccount, *state)) p.AccountID = *id;
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

std::vector<PawnTrack> StreamDecoder::Pawns() const {
  if (!s_->decoder) return {};
  const Decoder& d = *s_->decoder;
  return pawnsOf(d, [&](std::map<uint32_t, PawnTrack>& pawns) {
    d.Samples.forEach([&](const Sample& smp) {
      auto it = pawns.find(smp.ActorGUID);
      if (it != pawns.end()) it->second.Samples.push_back(smp);
    });
  });
}

std::vector<PawnTrack> StreamDecoder::TakePawns() {
  if (!s_->decoder) return {};
  Decoder& d = *s_->decoder;
  return pawnsOf(d, [&](std::map<uint32_t, PawnTrack>& pawns) {
    // Taken from the front, so the log gives its blocks back while the tracks grow.
    while (!d.Samples.empty()) {
      const Sample& smp = d.Samples.front();
      auto it = pawns.find(smp.ActorGUID);
      if (it != pawns.end()) it->second.Samples.push_back(smp);
      // smp refers into the front block, which pop_front may free, so the copy above has to come
      // first. Samples of other actors are popped too, leaving the log empty.
      d.Samples.pop_front();
    }
    d.Samples.shrink_to_fit();
  });
}

std::vector<PlayerStateInfo> StreamDecoder::PlayerStates() const {
  std::vector<PlayerStateInfo> out;
  if (!s_->decoder) return out;
  const Decoder& d = *s_->decoder;
  // Union of the three maps, sorted by GUID: a state with just a bot flag still gets an entry, its
  // Name and AccountID left empty.
  std::map<uint32_t, PlayerStateInfo> states;
  auto at = [&](uint32_t g) -> PlayerStateInfo& {
    return states.try_emplace(g, PlayerStateInfo{.GUID = g}).first->second;
  };
  for (const auto& [g, n] : d.StateName) at(g).Name = n;
  for (const auto& [g, id] : d.StateAccount) at(g).AccountID = id;
  for (const auto& [g, b] : d.StateIsBot) at(g).IsBot = b;
  for (auto& [g, info] : states) out.push_back(std::move(info));
  return out;
}

}  // namespace netstream
