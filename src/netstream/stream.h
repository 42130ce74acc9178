// One replay's network stream, chunk by chunk: the entry point for route decoding.
//
//   netstream::StreamDecoder s(header, {.KeepExternal = true, .ActorPass = true});
//   for each decompressed replay-data chunk in file order: s.AddChunk(raw);  // raw may be freed
//   s.OwnerTrack();  s.Pawns();  s.PlayerStates();  s.frameStats() ...
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "netstream/decoder.h"
#include "netstream/frames.h"
#include "netstream/guidcache.h"
#include "netstream/header.h"
#include "netstream/owner.h"

namespace netstream {

// Export group paths containing this are player pawns.
inline constexpr std::string_view kPawnGroupMarker = "PlayerPawn";

struct StreamOptions {
  // Decode the external data records into the owner's track.
  bool KeepExternal = true;
  // Run the bunch decoder (channels, properties, pawn tracks, player states).
  bool ActorPass = true;
};

struct PawnTrack {
  uint32_t ActorGUID = 0;
  std::string Group;         // the pawn's layout path
  uint32_t PlayerState = 0;  // its player state's GUID, 0 when never replicated
  std::string Name;          // the player state's name, empty when unknown
  std::optional<bool> IsBot;
  std::string AccountID;        // the player state's 32-digit account ID, empty when unknown
  std::vector<Sample> Samples;  // in decoding order
};

struct PlayerStateInfo {
  uint32_t GUID = 0;
  std::string Name;
  std::string AccountID;
  std::optional<bool> IsBot;
};

class StreamDecoder {
 public:
  explicit StreamDecoder(const Header& h, StreamOptions opts = {});
  ~StreamDecoder();
  StreamDecoder(StreamDecoder&&) noexcept;
  StreamDecoder& operator=(StreamDecoder&&) noexcept;

  // Reads one decompressed replay-data chunk. Nothing keeps pointing into raw afterwards.
  void AddChunk(Bytes raw);

  const Header& header() const;
  int64_t chunks() const;
  // The owner's track (the external GUID with the most decodable records), in stream order.
  OwnerTrackResult OwnerTrack() const;
  // Pawns with at least one movement sample, by GUID, with their player state's identity.
  std::vector<PawnTrack> Pawns() const;
  // The same, handing the decoder's movement samples over instead of copying them: afterwards
  // the decoder holds none (for a caller that needs the tracks once).
  std::vector<PawnTrack> TakePawns();
  // Every player state that replicated a name, an account ID or a bot flag, by GUID.
  std::vector<PlayerStateInfo> PlayerStates() const;

  const FrameStats& frameStats() const;
  const BunchStats& bunchStats() const;
  const GuidCache& cache() const;
  // nullptr without the actor pass.
  const Decoder* decoder() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace netstream
