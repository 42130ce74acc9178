// The actor pass over a replay's packets: channels, partial-bunch reassembly, actor headers,
// content blocks and the replicated properties that identify players and their movement.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "netstream/bunches.h"
#include "netstream/frames.h"
#include "netstream/guidcache.h"
#include "netstream/header.h"
#include "netstream/properties.h"

namespace netstream {

inline constexpr size_t kMaxPartialBits = 524288;
inline constexpr size_t kMaxNetIdSamples = 8;

inline constexpr const char* kPawnClassAthena =
    "/Game/Athena/PlayerPawn_Athena.PlayerPawn_Athena_C";
inline constexpr const char* kPawnClassPhoebe =
    "/Game/Athena/AI/Phoebe/BP_PlayerPawn_Athena_Phoebe.BP_PlayerPawn_Athena_Phoebe_C";

struct Channel {
  uint32_t Index = 0;
  uint32_t ActorGUID = 0;
  uint32_t ArchetypeID = 0;
  const NetFieldExportGroup* Group = nullptr;
  bool HeaderRead = false;
};

// The open channels by index: a flat table for the indices streams really use (a lookup for
// every bunch), a map for the rare larger ones.
class ChannelTable {
 public:
  bool contains(uint32_t index) const { return find(index) != nullptr; }
  const Channel* find(uint32_t index) const {
    if (index < flat_.size()) return flat_[index] ? &*flat_[index] : nullptr;
    auto it = far_.find(index);
    return it == far_.end() ? nullptr : &it->second;
  }
  Channel* find(uint32_t index) {
    return const_cast<Channel*>(static_cast<const ChannelTable&>(*this).find(index));
  }
  // A new channel with this index, replacing any open one.
  Channel& open(uint32_t index) {
    if (index < kFlatLimit) {
      if (index >= flat_.size()) flat_.resize(size_t(index) + 1);
      return flat_[index].emplace(Channel{.Index = index});
    }
    return far_.insert_or_assign(index, Channel{.Index = index}).first->second;
  }
  void erase(uint32_t index) {
    if (index < flat_.size()) {
      flat_[index].reset();
    } else {
      far_.erase(index);
    }
  }

 private:
  static constexpr uint32_t kFlatLimit = 1 << 16;
  std::vector<std::optional<Channel>> flat_;
  std::unordered_map<uint32_t, Channel> far_;
};

struct ActorStats {
  int64_t ChannelsOpened = 0;
  int64_t ContentBlocks = 0;
  int64_t PropertiesRead = 0;
  int64_t RepMovements = 0;
  int64_t DecodeFailures = 0;
  std::map<std::string, int64_t> UnresolvedPaths;
  int64_t PartialsDropped = 0;
  int64_t PartialsMerged = 0;
  int64_t PartialsAbandoned = 0;
  int64_t MustBeMappedRead = 0;
  int64_t PrologueFailures = 0;
  int64_t NoOpenChannel = 0;
};

class Decoder {
 public:
  // The header is copied; the cache must outlive the decoder.
  Decoder(const Header& h, GuidCache& cache);

  // Every bunch of every packet, in order.
  void Run(const std::vector<Packet>& packets, BunchStats& stats);
  void ProcessBunch(Bunch& b);
  // One content block's properties through the layout g.
  void readProperties(BitReader& r, const Channel& ch, const NetFieldExportGroup& g, float time);

  std::set<std::string> pawnGroups;
  std::unordered_map<uint32_t, std::string> StateAccount;
  std::unordered_map<uint32_t, std::string> StateName;
  std::unordered_map<uint32_t, bool> StateIsBot;
  std::unordered_map<uint32_t, uint32_t> PawnState;
  std::unordered_map<uint32_t, int64_t> ActorOpens;
  std::map<std::string, int64_t> ChannelNames;
  std::vector<std::string> NetIdSamples;
  SampleLog Samples;
  ActorStats Stats;

  // Class path → actors whose channel resolved to that layout.
  std::map<std::string, std::set<uint32_t>> GroupActors() const;
  // Actors of every layout whose path contains marker.
  std::set<uint32_t> actorsOfGroupsContaining(std::string_view marker) const;
  // Class path → movement samples taken; "path | property" → properties read.
  std::map<std::string, int64_t> GroupsResolved() const;
  std::map<std::string, int64_t> PropNames() const;
  const ChannelTable& channels() const { return channels_; }
  size_t pendingPartials() const { return partials_.size(); }

 private:
  struct Partial {
    Bunch head;
    std::vector<uint8_t> buf;
    size_t bits = 0;
  };
  bool readBunchPrologue(Bunch& b);
  bool mergePartial(Bunch& b);
  void readActorHeader(Channel& ch, BitReader& r);
  void readContentBlocks(const Channel& ch, BitReader& r, float time);
  void walkProperties(BitReader& r, const Channel& ch, const NetFieldExportGroup& g, float time);
  bool shortRotation(const NetFieldExportGroup& g);

  Header h_;
  GuidCache* cache_;
  int32_t version_;
  ChannelTable channels_;
  std::unordered_map<uint32_t, Partial> partials_;
  std::unordered_map<const NetFieldExportGroup*, std::unordered_set<uint32_t>> groupActors_;
  std::unordered_map<const NetFieldExportGroup*, bool> shortRotation_;
};

}  // namespace netstream
