/*
 * Reads frames one after another from a chunk through a single cursor, until the bytes run out or
 * a value breaks a limit. Export tables go into the GuidCache, counts and external records into
 * FrameStats, and packets into the caller's vector. Sections sit back to back, so even discarded
 * values must be read for the next one to start at the right byte. Breaking a limit returns a
 * failed status or records a text; running out of bytes just leaves the cursor not Ok, which
 * callers check separately.
 */
#include "netstream/frames.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace netstream {

namespace {

void readNetFieldExport(ByteCursor& r, const Header& h, NetFieldExportGroup* g, FrameStats& stats) {
  if (r.ReadUint8() == 0) return;
  NetFieldExport f;
  f.Handle = r.ReadIntPacked();
  f.CompatibleChecksum = r.ReadUint32();
  // Three name layouts: below 15 two strings, the second read only to move past it; at 15 one
  // string; above 15 an FName, where a hard-coded index such as 99 becomes "$99".
  if (h.EngineNetworkVersion < EngineHistoryNetExportSerialization) {
    f.Name = r.ReadFString();
    r.ReadFString();
  } else if (h.EngineNetworkVersion == EngineHistoryNetExportSerialization) {
    f.Name = r.ReadFString();
  } else {
    wire::FName name = r.ReadFName();
    f.Name = name.Hardcoded ? fmt::format("${}", name.Index) : std::move(name.Text);
  }
  // Dropping waits until the whole field is consumed, so an unknown group or a handle out of range
  // doesn't shift the next entry. With NumExports 5, handles 0 to 4 are kept.
  if (!r.Ok() || g == nullptr || f.Handle >= g->NumExports) return;
  f.Kind = propKindOf(f.Name);
  const NetFieldExport* old = g->find(f.Handle);
  if (old != nullptr) {
    // A re-export under the same name keeps its read count; a new name in the slot starts again at
    // 0. Only a handle not seen before raises ExportFields.
    f.TimesRead = old->Name == f.Name ? old->TimesRead : 0;
  } else {
    stats.ExportFields += 1;
  }
  g->put(std::move(f));
}

}  // namespace

core::Status readNetFieldExports(ByteCursor& r, const Header& h, GuidCache& cache,
                                 FrameStats& stats) {
  uint32_t count = r.ReadIntPacked();
  if (!r.Ok()) return {};
  if (count > kMaxNetFieldExports) {
    return core::failf("implausible net field export count {}", count);
  }
  for (uint32_t i = 0; i < count && r.Ok(); ++i) {
    uint32_t index = r.ReadIntPacked();
    uint32_t marker = r.ReadIntPacked();
    NetFieldExportGroup* g = nullptr;
    if (marker == 1) {
      std::string path = r.ReadFString();
      uint32_t exports = r.ReadIntPacked();
      if (!r.Ok()) return {};
      if (exports > kMaxExportsPerGroup) {
        return core::failf("group {} claims {} exports", core::quote(path), exports);
      }
      g = cache.mutableGroup(path);
      if (g != nullptr) {
        // A known path only ever grows its export count, so handles accepted earlier stay in
        // range.
        if (g->NumExports < exports) g->NumExports = exports;
      } else {
        g = cache.addGroup(std::move(path), index, exports);
        stats.ExportGroups += 1;
      }
    } else {
      g = cache.groupByIndex(index);
    }
    readNetFieldExport(r, h, g, stats);
  }
  return {};
}

core::Status readNetExportGuids(ByteCursor& r, GuidCache& cache) {
  uint32_t count = r.ReadIntPacked();
  if (!r.Ok()) return {};
  if (count > kMaxExportGUIDs) return core::failf("implausible export guid count {}", count);
  std::string path;
  for (uint32_t i = 0; i < count && r.Ok(); ++i) {
    int32_t size = r.ReadInt32();
    if (!r.Ok()) return {};
    // The cast folds both bounds into one test: -1 becomes 4294967295 and fails as too large.
    if (uint32_t(size) > kMaxExportGUIDSize) {
      return core::failf("export guid size {} out of range", size);
    }
    Bytes blob = r.take(uint32_t(size));
    if (!r.Ok()) return {};
    // The blob gets its own cursor, so the outer one stands at the next size however many bytes
    // the GUID reader uses.
    ByteCursor g(blob);
    readNetGUIDBytes(g, &cache, true, 0, path);
  }
  return {};
}

void readExternalData(ByteCursor& r, float time, FrameStats& stats) {
  while (r.Ok()) {
    uint32_t bits = r.ReadIntPacked();
    if (!r.Ok() || bits == 0 || bits > kMaxExternalBits) return;
    uint32_t guid = r.ReadIntPacked();
    // Sizes come in bits and round up to whole bytes: 9 bits take 2.
    Bytes payload = r.take((uint64_t(bits) + 7) / 8);
    stats.ExternalDatas += 1;
    stats.ExternalByGUID[guid] += 1;
    stats.ExternalBytes[guid] += int64_t(payload.size());
    if (!payload.empty() && !stats.ExternalSample.contains(guid)) {
      stats.ExternalSample.emplace(guid, std::vector<uint8_t>(payload.begin(), payload.end()));
    }
    if (stats.KeepExternal) stats.External.push_back({time, guid, payload});
  }
}

std::vector<Packet> ReadDemoFrames(const Header& h, Bytes chunk, GuidCache& cache,
                                   FrameStats& stats) {
  std::vector<Packet> packets;
  readDemoFramesInto(h, chunk, cache, stats, packets);
  return packets;
}

void readDemoFramesInto(const Header& h, Bytes chunk, GuidCache& cache, FrameStats& stats,
                        std::vector<Packet>& packets) {
  // Only packets is reset here; cache and stats carry on from chunk to chunk, so frame numbers in
  // the error texts do too.
  packets.clear();
  ByteCursor r(chunk);
  const bool streamingFixes = h.HasLevelStreamingFixes();
  auto stop = [&](std::string why) { stats.Errors.push_back(std::move(why)); };
  while (!r.AtEnd() && r.Ok()) {
    if (h.NetworkVersion >= HistoryMultipleLevels) r.ReadUint32();
    float time = r.ReadFloat32();
    if (!r.Ok()) break;
    // A NaN time is as implausible as a negative one: it would poison every later ordering.
    if (!(time >= 0 && time <= kMaxFrameTime)) {
      stop(fmt::format("frame {}: implausible time {:.2f}, stopping chunk", stats.Frames, time));
      break;
    }
    stats.Frames += 1;
    if (h.NetworkVersion >= HistoryLevelStreamingFixes) {
      core::Status st = readNetFieldExports(r, h, cache, stats);
      if (st) st = readNetExportGuids(r, cache);
      if (!st) {
        stop(st.error().text());
        break;
      }
      if (!r.Ok()) break;
    }
    uint32_t levels = r.ReadIntPacked();
    if (!r.Ok()) break;
    if (levels > kMaxStreamingLevels) {
      stop(fmt::format("frame {}: {} streaming levels", stats.Frames, levels));
      break;
    }
    for (uint32_t i = 0; i < levels && r.Ok(); ++i) {
      r.ReadFString();
      if (!streamingFixes) r.ReadFString();
    }
    if (streamingFixes) r.ReadUint64();
    if (!r.Ok()) break;
    readExternalData(r, time, stats);
    if (!r.Ok()) break;
    if (h.HasGameSpecificFrameData()) {
      uint64_t skip = r.ReadUint64();
      if (!r.Ok()) break;
      if (skip != 0 && skip > chunk.size()) {
        stop("game specific frame data offset out of range");
        break;
      }
      r.Skip(skip);
    }
    while (r.Ok()) {
      if (streamingFixes) r.ReadIntPacked();
      int32_t size = r.ReadInt32();
      // A zero size ends this frame and the outer loop tries the next; a failed read ends both
      // loops.
      if (!r.Ok() || size == 0) break;
      if (size < 0 || size > kMaxPacketSize) {
        stop(fmt::format("frame {}: packet size {} out of range", stats.Frames, size));
        return;
      }
      Bytes data = r.take(uint32_t(size));
      if (!r.Ok()) break;
      packets.push_back({time, data});
      stats.Packets += 1;
      stats.PacketBytes += size;
    }
  }
}

}  // namespace netstream
