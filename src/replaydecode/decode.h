// The match decode pipeline: one replay file becomes a match document plus a diagnostic result.
// Only an unreadable file, an unreadable replay header or a file cut short fails a decode;
// everything else becomes a warning.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "fortnite/matchdoc.h"
#include "oodle/oodle.h"

namespace replaydecode {

// "oodle decompressor unavailable": wrapped by route errors when no decompressor can be used.
inline const core::Error& ErrNoOodle() {
  return oodle::ErrNoOodle();
}

struct Options {
  std::string OodleDLL;       // decompressor library for route decoding; empty: none configured
  std::string AccountID;      // the player's account id from the configuration; may be empty
  bool ResolveNames = false;  // also tie display names to accounts through the actor pass
};

// One account considered as the replay's owner.
struct Candidate {
  std::string AccountID;
  int Anchors = 0;    // elimination positions known for the account
  int Covered = 0;    // anchors with route samples within the time window
  int Strong = 0;     // covered anchors within 6 m of the route
  double WorstM = 0;  // largest distance among the strong anchors, metres
  bool Qualified = false;
  std::string Reason;  // why it did not qualify
};

// One pawn track judged against the configured account.
struct TrackCandidate {
  uint32_t ActorGUID = 0;
  int Samples = 0;
  double FirstT = 0, LastT = 0;
  std::string AccountID;          // the configured account, when the track may be its route
  std::string ReplicatedAccount;  // the account id the pawn's player state replicated, if any
  int Strong = 0;
  double WorstM = 0;
  double Span() const { return LastT - FirstT; }
  // A pawn that replicated an account id is a candidate for that account only.
  bool eligibleFor(const std::string& account) const {
    return ReplicatedAccount.empty() || ReplicatedAccount == account;
  }
};

// One check line per owner fight, for checking the name matching.
struct NameJoin {
  std::string AccountID;
  double AtS = 0;
  std::string Name;
  double NearestM = 0;  // infinite when no named pawn track was near in time
  std::string NearestName;
};

struct DecodeResult {
  fortnite::MatchDoc Doc;
  bool RouteAvailable = false;
  std::string RouteSource;  // "external", "pawn" or empty
  bool OwnerVerified = false;
  std::vector<TrackCandidate> PawnTracks;
  std::vector<Candidate> OwnerCandidates;
  int NamesResolved = 0;
  int PawnsTotal = 0;
  int PawnsNamed = 0;
  std::vector<NameJoin> NameJoins;
  std::vector<std::string> Warnings;
};

// Reads the file whole (read-only, without locking it against the game that may still hold it),
// decodes it and sets Doc.ReplayID from the path. Errors: "replaydecode: open <path>: …",
// "replaydecode: read <path>: …", and those of Decode.
core::Result<DecodeResult> DecodeFile(const std::string& path, const Options& opts);

// Decodes a replay held in memory. Fails with "replaydecode: walk: …" when the replay header
// cannot be parsed, and with "replaydecode: truncated replay: …" (wrapping replay::ErrTruncated)
// when the data ends inside the header or inside a chunk. The second form also sets Doc.ReplayID
// from the path or name given.
core::Result<DecodeResult> Decode(std::span<const uint8_t> buf, const Options& opts);
core::Result<DecodeResult> Decode(std::span<const uint8_t> buf, std::string_view path,
                                  const Options& opts);
inline core::Result<DecodeResult> Decode(std::string_view buf, const Options& opts) {
  return Decode(std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()), opts);
}
inline core::Result<DecodeResult> Decode(std::string_view buf, std::string_view path,
                                         const Options& opts) {
  return Decode(std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()), path, opts);
}

// The replay id of a path: the text after the last slash or backslash, less a trailing
// ".replay" (exact case).
std::string replayIDFromPath(std::string_view path);

}  // namespace replaydecode
