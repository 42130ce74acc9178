// Demo frames: a decompressed replay-data chunk split into export tables, external data records
// and network packets.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "netstream/bytes.h"
#include "netstream/guidcache.h"
#include "netstream/header.h"

namespace netstream {

inline constexpr uint32_t EngineHistoryNetExportSerialization = 15;
inline constexpr uint32_t EngineHistoryNetExportSerializeFix = 16;

inline constexpr uint32_t kMaxStreamingLevels = 4096;
inline constexpr uint32_t kMaxNetFieldExports = 65536;
inline constexpr uint32_t kMaxExportsPerGroup = 65536;
inline constexpr uint32_t kMaxExportGUIDs = 65536;
inline constexpr uint32_t kMaxExportGUIDSize = 1 << 20;
inline constexpr int32_t kMaxPacketSize = 2048;
inline constexpr uint32_t kMaxExternalBits = 1 << 24;
inline constexpr float kMaxFrameTime = 7200;

// One network packet; Data points into the chunk.
struct Packet {
  float TimeSeconds = 0;
  Bytes Data;
};

// One external data record; Data points into the chunk.
struct ExternalBlob {
  float TimeSeconds = 0;
  uint32_t GUID = 0;
  Bytes Data;
};

struct FrameStats {
  int64_t Frames = 0;
  int64_t Packets = 0;
  int64_t PacketBytes = 0;
  int64_t ExportGroups = 0;
  int64_t ExportFields = 0;
  int64_t ExternalDatas = 0;
  std::vector<std::string> Errors;  // problems that stopped a chunk
  std::map<uint32_t, int64_t> ExternalByGUID;
  std::map<uint32_t, int64_t> ExternalBytes;
  std::map<uint32_t, std::vector<uint8_t>> ExternalSample;  // first non-empty payload, copied
  bool KeepExternal = false;
  std::vector<ExternalBlob> External;  // with KeepExternal; views into the chunks
};

// Reads the frames of one decompressed chunk. Problems are recorded in stats.Errors and end the
// chunk; the packets read before them are returned.
std::vector<Packet> ReadDemoFrames(const Header& h, Bytes chunk, GuidCache& cache,
                                   FrameStats& stats);

// The same into packets (cleared first), whose capacity the caller reuses from chunk to chunk.
void readDemoFramesInto(const Header& h, Bytes chunk, GuidCache& cache, FrameStats& stats,
                        std::vector<Packet>& packets);

// The parts of a frame, exposed for the tests of their limits.
core::Status readNetFieldExports(ByteCursor& r, const Header& h, GuidCache& cache,
                                 FrameStats& stats);
core::Status readNetExportGuids(ByteCursor& r, GuidCache& cache);
void readExternalData(ByteCursor& r, float time, FrameStats& stats);

}  // namespace netstream
