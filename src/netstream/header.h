// The network demo header: the first header chunk of a replay, describing the stream's versions
// and flags that the frame, bunch and property decoders depend on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "netstream/bytes.h"

namespace netstream {

inline constexpr uint32_t kNetworkMagic = 0x2CF5A13D;

// Replay format history versions (NetworkVersion).
inline constexpr uint32_t HistoryMultipleLevels = 6;
inline constexpr uint32_t HistoryHeaderFlags = 9;
inline constexpr uint32_t HistoryLevelStreamingFixes = 10;
inline constexpr uint32_t HistorySaveFullEngineVer = 11;
inline constexpr uint32_t HistoryHeaderGUID = 12;
inline constexpr uint32_t HistoryPlatform = 17;
inline constexpr uint32_t HistoryRecordingMetadata = 18;
inline constexpr uint32_t HistoryUseCustomVersion = 19;

inline constexpr uint32_t FlagClientRecorded = 1;
inline constexpr uint32_t FlagHasStreamingFixes = 2;
inline constexpr uint32_t FlagDeltaCheckpoints = 4;
inline constexpr uint32_t FlagGameSpecificFrameData = 8;
inline constexpr uint32_t FlagReplayConnection = 16;
inline constexpr uint32_t FlagActorPrioritization = 32;
inline constexpr uint32_t FlagNetRelevancy = 64;
inline constexpr uint32_t FlagAsyncRecorded = 128;

// First changelist of the build whose pawns replicate 16-bit rotations.
inline constexpr uint32_t Build41Changelist = 54618515;

inline constexpr uint32_t kMaxCustomVersions = 4096;
inline constexpr uint32_t kMaxLevelNames = 65536;
inline constexpr uint32_t kMaxGameSpecificData = 65536;

struct Header {
  uint32_t NetworkVersion = 0;
  uint32_t NetworkChecksum = 0;
  uint32_t EngineNetworkVersion = 0;
  uint32_t GameNetworkProtocolVersion = 0;
  std::string GUID;  // 32 lower-case hex digits; empty before version 12
  uint16_t Major = 0, Minor = 0, Patch = 0;
  uint32_t Changelist = 0;
  std::string Branch;
  uint32_t Flags = 0;
  std::string Platform;
  std::vector<std::string> LevelNames;

  bool HasLevelStreamingFixes() const { return Flags & FlagHasStreamingFixes; }
  bool HasDeltaCheckpoints() const { return Flags & FlagDeltaCheckpoints; }
  bool HasGameSpecificFrameData() const { return Flags & FlagGameSpecificFrameData; }
  bool IsBuild41() const { return Changelist >= Build41Changelist; }
  // The engine network version as the bit readers carry it.
  int32_t engineVersion() const { return int32_t(EngineNetworkVersion); }
};

// Parses the body of the header chunk.
core::Result<Header> ParseHeaderChunk(Bytes chunk);

}  // namespace netstream
