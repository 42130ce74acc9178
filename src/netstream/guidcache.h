// What the stream exported so far: property layouts (export groups) and object paths by
// network GUID. One cache lives for a whole replay and only grows.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "netstream/bytes.h"

namespace netstream {

// The properties the decoder interprets, recognised once when a field is exported.
enum class PropKind : uint8_t {
  Other,
  IsABot,
  UniqueId,
  PlayerState,
  PlayerName,
  ReplicatedMovement,
};
PropKind propKindOf(std::string_view name);

struct NetFieldExport {
  uint32_t Handle = 0;
  uint32_t CompatibleChecksum = 0;
  std::string Name;
  PropKind Kind = PropKind::Other;
  mutable uint64_t TimesRead = 0;  // properties read through this field (diagnostics)
};

struct NetFieldExportGroup {
  std::string PathName;
  uint32_t PathNameIndex = 0;
  // Length of the export list; slots are filled sparsely, so a large claimed size costs
  // nothing until fields arrive.
  uint32_t NumExports = 0;
  // The filled slots in the order they arrived; a layout exported whole and in order has every
  // field at its own handle.
  std::vector<NetFieldExport> Fields;
  mutable uint64_t MovementSamples = 0;  // movement samples taken through this layout

  const NetFieldExport* find(uint32_t handle) const {
    // Inline: every replicated property is looked up here.
    if (handle < Fields.size() && Fields[handle].Handle == handle) return &Fields[handle];
    // Layouts whose fields arrived out of order are common: their table is looked at here too.
    if (handle < slots_.size() && slots_[handle] != 0) return &Fields[slots_[handle] - 1];
    if (sparse_.empty()) return nullptr;
    return findSparse(handle);
  }
  NetFieldExport* find(uint32_t handle);
  // Adds a field or replaces the one with its handle, in constant time whatever the order in
  // which a layout's fields arrive.
  NetFieldExport& put(NetFieldExport f);

 private:
  const NetFieldExport* findSparse(uint32_t handle) const;
  // Where in Fields each field that does not sit at its own handle is (position + 1, 0 for
  // none): a table by handle while the handles stay within a few times the number of fields,
  // as real layouts' do, and a hash map for the handles beyond (sparse, hostile layouts), so
  // that neither costs more than the fields that arrived.
  std::vector<uint32_t> slots_;
  std::unordered_map<uint32_t, uint32_t> sparse_;
};

// Object paths arrive by the ten thousand per replay and live as long as the cache, so they and
// the per-GUID tables' nodes are kept in one arena owned by the cache: few large allocations,
// laid out in the order they arrived, and released at once. The cache therefore stays where it
// was made (it is neither copied nor moved).
class GuidCache {
 public:
  GuidCache();
  GuidCache(const GuidCache&) = delete;
  GuidCache& operator=(const GuidCache&) = delete;

  const NetFieldExportGroup* groupByPath(const std::string& path) const;
  const NetFieldExportGroup* groupByIndex(uint32_t index) const;
  NetFieldExportGroup* groupByIndex(uint32_t index);
  // A new group registered under its path and its index.
  NetFieldExportGroup* addGroup(std::string path, uint32_t index, uint32_t numExports);
  NetFieldExportGroup* mutableGroup(const std::string& path);

  void setPath(uint32_t guid, std::string_view path, uint32_t outer);
  // The object's path (its last part), or nullptr; valid as long as the cache.
  const std::string_view* pathOf(uint32_t guid) const;
  uint32_t outerOf(uint32_t guid) const;

  // The path prefixed by the outers' paths, "Outer.Inner"; empty past depth 16 or without a path.
  std::string fullPath(uint32_t guid, int depth = 0) const;
  // The property layout of an object, through its path and, for class default objects, the
  // class's own path.
  const NetFieldExportGroup* GroupFor(uint32_t guid) const;

  const std::deque<NetFieldExportGroup>& groups() const { return groups_; }
  size_t pathCount() const { return pathByGUID_.size(); }

 private:
  const NetFieldExportGroup* lookup(const std::string& candidate) const;
  const NetFieldExportGroup* searchGroup(uint32_t guid) const;

  std::deque<NetFieldExportGroup> groups_;  // stable addresses
  std::unordered_map<std::string, NetFieldExportGroup*> groupsByPath_;
  std::unordered_map<uint32_t, NetFieldExportGroup*> groupsByIndex_;
  struct PathEntry {
    std::string_view path;  // its characters in arena_
    uint32_t outer = 0;     // 0 while no outer was exported
  };
  std::string_view keep(std::string_view text);

  // Declared before every container that allocates from it.
  std::pmr::monotonic_buffer_resource arena_;
  std::pmr::unordered_map<uint32_t, PathEntry> pathByGUID_{&arena_};
  // GroupFor's answers (a path search with several string lookups each), kept until a path or a
  // group changes. Streams export the same paths again and again, which changes nothing.
  struct Memo {
    uint64_t generation = 0;
    const NetFieldExportGroup* group = nullptr;
  };
  mutable std::pmr::unordered_map<uint32_t, Memo> groupFor_{&arena_};
  uint64_t generation_ = 1;  // raised by every change, which makes every kept answer stale
};

inline constexpr int kMaxGUIDDepth = 16;
inline constexpr uint32_t kMaxGUIDCount = 2048;

// A network GUID with its optional export (outer, path, checksum), from the frame level.
uint32_t readNetGUIDBytes(ByteCursor& r, GuidCache* cache, bool exporting, int depth);
// The same reading the paths into scratch, kept across the calls of a loop.
uint32_t readNetGUIDBytes(ByteCursor& r, GuidCache* cache, bool exporting, int depth,
                          std::string& scratch);
// The same from a bunch: flags as 8 bits and the checksum as 32 bits.
uint32_t readNetGUID(BitReader& r, GuidCache* cache, bool exporting, int depth);
// A bunch's GUID exports.
void ReceiveNetGUIDBunch(BitReader& r, GuidCache& cache);

}  // namespace netstream
