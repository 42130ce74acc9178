// Reading the replay's recorded network stream: its replay-data chunks decrypted and decompressed
// one at a time, through the stream decoder, into the owner's external route and the actor pass
// (the pawns' tracks, names, bot flags and account ids).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "fortnite/matchdoc.h"
#include "netstream/header.h"
#include "oodle/oodle.h"
#include "replay/walk.h"
#include "replaydecode/decode.h"

namespace replaydecode {

// The pawns seen by the actor pass.
struct ActorPass {
  std::map<uint32_t, std::vector<fortnite::RouteSample>> tracks;  // pawn actor id → samples
  std::map<uint32_t, std::string> name;                           // pawn actor id → player name
  std::map<uint32_t, bool> isBot;                                 // pawn actor id → bot flag
  // pawn actor id → the account id its player state replicated (diagnostics: names are tied to
  // accounts by position, the way the match events place them)
  std::map<uint32_t, std::string> account;
};

// What route decoding hands the pipeline. The pipeline is written against these two operations
// so that tests can give it hand-made routes and passes.
struct RouteSource {
  std::function<core::Result<std::vector<fortnite::RouteSample>>(
      const replay::WalkResult&, std::span<const uint8_t>, const Options&)>
      decodeRoute;
  std::function<std::optional<ActorPass>(const replay::WalkResult&, std::span<const uint8_t>,
                                         const Options&)>
      runActorPass;
};
// The route decoding of this build. The two operations of one source share their work: the
// decompressor is loaded once, and with Options.ResolveNames the stream is read once for both the
// owner's route and the actor pass. Make one source per decode.
RouteSource networkRoute();

inline constexpr size_t kReplayDataPrefix = 16;
inline constexpr size_t kMinReplayDataBody = 32;
// A replay-data chunk that claims to decompress to more than kMaxReplayDataRaw, or to more than
// kMaxReplayDataRatio times its compressed size, is skipped: room for the claimed size is made
// before the decompressor looks at the data, so a hostile file of many small chunks
// claiming large sizes would otherwise cost far more than its length. Real chunks are at most
// 1.6 MiB and 5.5 times their compressed size.
inline constexpr int32_t kMaxReplayDataRaw = 16 << 20;
inline constexpr int64_t kMaxReplayDataRatio = 64;

// The network header of the replay's first header chunk.
core::Result<netstream::Header> netstreamHeader(const replay::WalkResult& w,
                                                std::span<const uint8_t> buf);

// Runs fn on the decompressed bytes of every usable replay-data chunk, in file order. Chunks that
// are too short, do not decrypt, carry bad sizes or fail to decompress are skipped. Returns the
// number of chunks handed to fn.
int eachReplayData(const replay::WalkResult& w, std::span<const uint8_t> buf,
                   std::span<const uint8_t> key, const oodle::Decompressor& dec,
                   const std::function<void(std::span<const uint8_t> raw)>& fn);

// What one read of the replay's network stream gave.
struct StreamRead {
  std::vector<fortnite::RouteSample> route;  // the owner's external track, by time
  std::optional<ActorPass> pass;             // with the actor pass, when it saw any movement
  int chunks = 0;                            // replay-data chunks decoded
  std::vector<std::string> frameErrors;      // why chunks stopped early (diagnostics)
};

// Reads every usable replay-data chunk of the replay through the stream decoder, one
// decompressed chunk at a time; with actorPass also through the bunch decoder.
StreamRead readStream(const replay::WalkResult& w, std::span<const uint8_t> buf,
                      const netstream::Header& header, const oodle::Decompressor& dec,
                      bool actorPass);

// The decompressor of opts: "no decompressor configured: …" with an empty path, else the
// loader's error; both wrap ErrNoOodle.
core::Result<oodle::Decompressor> loadDecompressor(const Options& opts);

// The owner's route from the stream's external data.
core::Result<std::vector<fortnite::RouteSample>> decodeRoute(const replay::WalkResult& w,
                                                             std::span<const uint8_t> buf,
                                                             const Options& opts);

// The pawns' tracks and names; nothing when the stream cannot be read.
std::optional<ActorPass> runActorPass(const replay::WalkResult& w, std::span<const uint8_t> buf,
                                      const Options& opts);

// Orders a track by time, keeping the order of samples taken at the same moment.
void sortByTime(std::vector<fortnite::RouteSample>& track);

}  // namespace replaydecode
