#include "netstream/decoder.h"

#include <fmt/format.h>

namespace netstream {

Decoder::Decoder(const Header& h, GuidCache& cache)
    : pawnGroups{kPawnClassAthena, kPawnClassPhoebe},
      h_(h),
      cache_(&cache),
      version_(h.engineVersion()) {}

void Decoder::Run(const std::vector<Packet>& packets, BunchStats& stats) {
  Bunch b;
  for (const Packet& p : packets) {
    // Bunches point into p.Data while they are processed, and b is reused, so anything kept past
    // the callback has to be copied.
    forEachPacketBunch(h_, p.Data, stats, p.TimeSeconds, b, [&](Bunch& got) { ProcessBunch(got); });
  }
}

bool Decoder::readBunchPrologue(Bunch& b) {
  if (!b.HasPackageMapExport && !b.HasMustBeMappedGUID) return true;
  BitReader r = b.Data();
  if (b.HasPackageMapExport) ReceiveNetGUIDBunch(r, *cache_);
  if (b.HasMustBeMappedGUID) {
    uint32_t n = r.ReadUint16();
    for (uint32_t i = 0; i < n && r.Ok(); ++i) r.ReadIntPacked();
    Stats.MustBeMappedRead += 1;
  }
  if (!r.Ok()) {
    Stats.PrologueFailures += 1;
    return false;
  }
  size_t used = r.Pos();
  if (used == 0) return true;
  // The rest of the payload becomes the bunch's payload, read where it lies (a reassembled
  // bunch's in its own buffer) instead of copied again.
  if (!b.InSource) {
    b.Source = Bytes(b.Payload.data(), b.Payload.size());
    b.SourceBit = 0;
    b.InSource = true;
  }
  b.SourceBit += used;
  b.NumBits -= used;
  return true;
}

bool Decoder::mergePartial(Bunch& b) {
  const uint32_t idx = b.ChIndex;
  auto it = partials_.find(idx);
  if (b.PartialInitial) {
    if (it != partials_.end()) {
      Stats.PartialsAbandoned += 1;
    } else {
      it = partials_.emplace(idx, Partial{}).first;
    }
    Partial& p = it->second;
    std::vector<uint8_t> payload = std::move(b.Payload);
    p.head = b;
    p.head.Source = {};
    p.head.InSource = false;
    b.Payload = std::move(payload);
    p.buf.clear();
    p.bits = 0;
  } else if (it == partials_.end()) {
    Stats.PartialsDropped += 1;
    return false;
  }
  Partial& p = it->second;
  if ((!b.PartialFinal && b.NumBits % 8 != 0) || p.bits + b.NumBits > kMaxPartialBits) {
    partials_.erase(it);
    Stats.PartialsAbandoned += 1;
    return false;
  }
  BitReader piece = b.Data();
  piece.ReadBitsInto(b.NumBits, p.buf);
  p.bits += b.NumBits;
  if (!b.PartialFinal) return false;

  Bunch merged = std::move(p.head);
  merged.Partial = merged.PartialInitial = merged.PartialFinal = false;
  merged.Close = b.Close;
  merged.CloseReason = b.CloseReason;
  merged.TimeSeconds = b.TimeSeconds;
  merged.Payload = std::move(p.buf);
  merged.NumBits = p.bits;
  merged.InSource = false;
  partials_.erase(it);
  Stats.PartialsMerged += 1;
  b = std::move(merged);
  return true;
}

void Decoder::readActorHeader(Channel& ch, BitReader& r) {
  ch.ActorGUID = readNetGUID(r, cache_, false, 0);
  const bool dynamic = ch.ActorGUID != 0 && ch.ActorGUID % 2 == 0;
  if (dynamic) {
    if (r.AtEnd()) return;
    ch.ArchetypeID = readNetGUID(r, cache_, false, 0);
    if (version_ >= EngNewActorOverrideLevel) readNetGUID(r, cache_, false, 0);
    conditionallySerializeQuantizedVector(r, version_);  // location
    if (r.ReadBit()) readRotationShort(r);
    conditionallySerializeQuantizedVector(r, version_);  // scale
    conditionallySerializeQuantizedVector(r, version_);  // velocity
  }
  ch.Group = cache_->GroupFor(ch.ArchetypeID);
  if (ch.Group == nullptr) ch.Group = cache_->GroupFor(ch.ActorGUID);
  if (ch.Group != nullptr) return;
  std::string why;
  if (const std::string_view* path = cache_->pathOf(ch.ArchetypeID); path && ch.ArchetypeID != 0) {
    why = *path;
  } else if (ch.ArchetypeID != 0) {
    std::string actorPath = cache_->fullPath(ch.ActorGUID);
    why = actorPath.empty() ? "(archetype guid set but never exported)"
                            : "(archetype unknown, actor path " + actorPath + ")";
  } else {
    why = "(archetype guid 0: static actor or spawn header not read)";
  }
  Stats.UnresolvedPaths[why] += 1;
}

// Inlined into ProcessBunch, its only caller.
[[gnu::always_inline]] inline void Decoder::readContentBlocks(const Channel& ch, BitReader& r,
                                                              float time) {
  // As in the property walk: every failure below ends the loop, so the reader's state is
  // checked once here, and CanRead(n) is Remaining() >= n.
  if (!r.Ok()) return;
  while (!r.AtEnd()) {
    const NetFieldExportGroup* g = ch.Group;
    // The usual block, the actor's own, has its two flags and its length in one peeked word.
    const uint64_t w = r.Peek();
    if ((w & 2) != 0) {
      uint32_t bits;
      const unsigned used = 2 + BitReader::intPackedFrom(w >> 2, bits);
      if (r.CanRead(used)) {
        r.SkipBits(used);
        if (bits == 0 || !r.CanRead(bits)) break;
        BitReader payload = r.sub(bits);
        Stats.ContentBlocks += 1;
        if ((w & 1) != 0 && g != nullptr) walkProperties(payload, ch, *g, time);
        continue;
      }
    }
    bool hasRepLayout = r.ReadBit();
    bool isActor = r.ReadBit();
    if (!isActor) {
      readNetGUID(r, cache_, false, 0);  // the sub-object
      bool stablyNamed = r.ReadBit();
      if (!stablyNamed) {
        if (version_ >= EngSubobjectDestroyFlag && r.ReadBit()) r.ReadUint8();
        g = cache_->GroupFor(readNetGUID(r, cache_, false, 0));
        if (version_ >= EngSubobjectOuterChain && !r.AtEnd() && !r.ReadBit()) {
          readNetGUID(r, cache_, false, 0);
        }
      }
    }
    uint32_t bits = r.ReadIntPacked();
    if (!r.Ok() || bits == 0 || !r.CanRead(bits)) break;
    BitReader payload = r.sub(bits);
    Stats.ContentBlocks += 1;
    if (hasRepLayout && g != nullptr) walkProperties(payload, ch, *g, time);
  }
}

// Caches the path lookup per group, so the set is searched once for a layout.
bool Decoder::shortRotation(const NetFieldExportGroup& g) {
  if (!h_.IsBuild41()) return false;
  auto [it, added] = shortRotation_.try_emplace(&g, false);
  if (added) it->second = pawnGroups.contains(g.PathName);
  return it->second;
}

void Decoder::readProperties(BitReader& r, const Channel& ch, const NetFieldExportGroup& g,
                             float time) {
  walkProperties(r, ch, g, time);
}

// Inlined into the content-block walk: a call per block and per bunch costs more than the
// walk of its usual one or two properties.
[[gnu::always_inline]] inline void Decoder::walkProperties(BitReader& r, const Channel& ch,
                                                           const NetFieldExportGroup& g,
                                                           float time) {
  // The layout's rotation width, looked up at the first movement of the block.
  int shortRot = -1;
  r.ReadBit();
  // Every failure below ends the walk: inside it the reader has not failed, so it is checked
  // once here, and CanRead(n) is Remaining() >= n.
  if (!r.Ok()) return;
  while (!r.AtEnd()) {
    uint32_t handle, bits;
    const NetFieldExport* f;
    // Handle and length usually sit in one peeked word. When they might not, or run past the
    // end, the reader's own reads take over from the same position, so running out ends the
    // walk exactly as it always did.
    const uint64_t w = r.Peek();
    const unsigned handleBits = BitReader::intPackedFrom(w, handle);
    // The list's end (handle 0, the last thing in the block, so no length fits behind it) or a
    // handle past the layout, consumed as a read of the handle would (failing when it does not
    // fit).
    if (handle == 0 || handle - 1 >= g.NumExports) {
      r.SkipBits(handleBits);
      break;
    }
    // After a handle of up to 17 bits, a length of up to 40 bits is inside the word too.
    const unsigned lengthBits =
        handleBits <= 17 ? BitReader::intPackedFrom(w >> handleBits, bits) : 0;
    if (lengthBits != 0 && r.CanRead(handleBits + lengthBits)) {
      r.SkipBits(handleBits + lengthBits);
    } else {
      if (!r.SkipBits(handleBits)) break;
      bits = r.ReadIntPacked();
      if (!r.Ok()) break;
    }
    f = g.find(handle - 1);
    if (bits == 0) continue;
    if (!r.CanRead(bits)) break;
    if (f == nullptr || f->Kind == PropKind::Other) {
      // Not decoded: no reader of its own needed.
      r.SkipBits(bits);
      if (f == nullptr) continue;
      Stats.PropertiesRead += 1;
      f->TimesRead += 1;
      continue;
    }
    BitReader p = r.sub(bits);
    Stats.PropertiesRead += 1;
    f->TimesRead += 1;
    switch (f->Kind) {
      case PropKind::Other:
        break;
      case PropKind::IsABot:
        StateIsBot[ch.ActorGUID] = p.CanRead(1) && p.ReadBit();
        break;
      case PropKind::UniqueId: {
        std::string id = SerializePropertyNetId(p);
        if (id.size() == 32) {
          StateAccount[ch.ActorGUID] = std::move(id);
        } else if (NetIdSamples.size() < kMaxNetIdSamples) {
          NetIdSamples.push_back(std::move(id));
        }
        break;
      }
      case PropKind::PlayerState: {
        uint32_t state = p.ReadIntPacked();
        if (state != 0 && p.Ok()) PawnState[ch.ActorGUID] = state;
        break;
      }
      case PropKind::PlayerName: {
        std::string name = p.ReadFString();
        if (!name.empty() && p.Ok()) StateName[ch.ActorGUID] = std::move(name);
        break;
      }
      case PropKind::ReplicatedMovement: {
        RepMovement m = SerializeRepMovement(
            p, version_, shortRot < 0 ? (shortRot = shortRotation(g)) : shortRot);
        if (m.Valid && p.AtEnd()) {
          Stats.RepMovements += 1;
          g.MovementSamples += 1;
          Samples.push_back(
              {time, ch.Index, ch.ActorGUID, m.Location, m.Rotation, m.LinearVelocity});
        } else {
          Stats.DecodeFailures += 1;
        }
        break;
      }
    }
  }
}

void Decoder::ProcessBunch(Bunch& b) {
  // The GUID lists of a partial bunch lead its reassembled payload: the pieces after the first
  // carry the flags of the whole bunch but not the lists, so the prologue waits for the merge,
  // and only a merged bunch whose lists were read may open its channel (one opened earlier
  // would read the next bunch as its actor header).
  if (b.Partial) {
    if (!mergePartial(b) || !readBunchPrologue(b)) return;
  } else if ((b.HasPackageMapExport || b.HasMustBeMappedGUID) && !readBunchPrologue(b)) {
    return;
  }
  Channel* found = channels_.find(b.ChIndex);
  if (found == nullptr) {
    if (!b.Open) {
      Stats.NoOpenChannel += 1;
      return;
    }
    found = &channels_.open(b.ChIndex);
    Stats.ChannelsOpened += 1;
    ChannelNames[b.ChName] += 1;
  }
  Channel& ch = *found;
  BitReader r = b.Data();
  if (!ch.HeaderRead) {
    ch.HeaderRead = true;
    readActorHeader(ch, r);
    ActorOpens[ch.ActorGUID] += 1;
    if (ch.Group != nullptr) groupActors_[ch.Group].insert(ch.ActorGUID);
  }
  readContentBlocks(ch, r, b.TimeSeconds);
  // Closing comes last because the closing bunch may still carry properties; ch is gone after the
  // erase. Waiting pieces go too, so they can't join a later channel with this index.
  if (b.Close) {
    channels_.erase(b.ChIndex);
    if (!partials_.empty()) partials_.erase(b.ChIndex);
  }
}

std::map<std::string, std::set<uint32_t>> Decoder::GroupActors() const {
  std::map<std::string, std::set<uint32_t>> out;
  // Groups sharing a path are merged into one set.
  for (const auto& [g, actors] : groupActors_)
    out[g->PathName].insert(actors.begin(), actors.end());
  return out;
}

std::set<uint32_t> Decoder::actorsOfGroupsContaining(std::string_view marker) const {
  std::set<uint32_t> out;
  for (const auto& [g, actors] : groupActors_) {
    if (g->PathName.find(marker) != std::string::npos) out.insert(actors.begin(), actors.end());
  }
  return out;
}

std::map<std::string, int64_t> Decoder::GroupsResolved() const {
  std::map<std::string, int64_t> out;
  for (const auto& g : cache_->groups()) {
    // A group counts as resolved once a movement sample was decoded with it.
    if (g.MovementSamples > 0) out[g.PathName] = int64_t(g.MovementSamples);
  }
  return out;
}

std::map<std::string, int64_t> Decoder::PropNames() const {
  std::map<std::string, int64_t> out;
  for (const auto& g : cache_->groups()) {
    for (const auto& f : g.Fields) {
      if (f.TimesRead > 0) out[g.PathName + " | " + f.Name] += int64_t(f.TimesRead);
    }
  }
  return out;
}

}  // namespace netstream
