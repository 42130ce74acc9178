/*
 * Stores the property layouts and object paths that a replay stream exports, and works out which
 * layout an object's GUID uses. readGUID takes GUIDs with their nested outers from a bit or byte
 * reader and hands the paths to setPath, which copies their text into the arena. GroupFor matches
 * those paths against the registered groups by string search and remembers the answer. addGroup
 * and setPath raise generation_ on a change, and that is what makes remembered answers be searched
 * for again.
 */
#include "netstream/guidcache.h"

#include <algorithm>
#include <utility>

namespace netstream {

PropKind propKindOf(std::string_view name) {
  if (name == "ReplicatedMovement") return PropKind::ReplicatedMovement;
  if (name == "bIsABot") return PropKind::IsABot;
  if (name == "UniqueId") return PropKind::UniqueId;
  if (name == "PlayerState") return PropKind::PlayerState;
  if (name == "PlayerNamePrivate") return PropKind::PlayerName;
  return PropKind::Other;
}

const NetFieldExport* NetFieldExportGroup::findSparse(uint32_t handle) const {
  auto it = sparse_.find(handle);
  return it == sparse_.end() ? nullptr : &Fields[it->second - 1];
}

NetFieldExport* NetFieldExportGroup::find(uint32_t handle) {
  return const_cast<NetFieldExport*>(std::as_const(*this).find(handle));
}

NetFieldExport& NetFieldExportGroup::put(NetFieldExport f) {
  // A replacement keeps its position, so no table needs an update, but the whole field is
  // overwritten, TimesRead included.
  if (NetFieldExport* old = find(f.Handle)) {
    *old = std::move(f);
    return *old;
  }
  const auto at = uint32_t(Fields.size());
  const uint32_t handle = f.Handle;
  // A field that lands at its own handle needs no entry, since find tests that position first. If
  // handle 5 arrives first, at is 0 and slots_[5] becomes 1, which find turns back into Fields[0].
  if (handle != at) {
    // The table grows with the fields, never with a claimed handle alone.
    const size_t dense = 4 * size_t(at + 1) + 64;
    // With at 0 the limit is 4 * 1 + 64 = 68, so handle 67 goes to the table and 68 to the map. A
    // handle in the map stays there when the limit grows; find still reaches it, because its slot
    // is 0 or past the table's end.
    if (handle < dense) {
      if (handle >= slots_.size()) slots_.resize(size_t(handle) + 1, 0);
      slots_[handle] = at + 1;
    } else {
      sparse_.emplace(handle, at + 1);
    }
  }
  Fields.push_back(std::move(f));
  // The reference holds only until the next put, which may reallocate Fields.
  return Fields.back();
}

const NetFieldExportGroup* GuidCache::groupByPath(const std::string& path) const {
  auto it = groupsByPath_.find(path);
  return it == groupsByPath_.end() ? nullptr : it->second;
}

NetFieldExportGroup* GuidCache::mutableGroup(const std::string& path) {
  auto it = groupsByPath_.find(path);
  return it == groupsByPath_.end() ? nullptr : it->second;
}

const NetFieldExportGroup* GuidCache::groupByIndex(uint32_t index) const {
  auto it = groupsByIndex_.find(index);
  return it == groupsByIndex_.end() ? nullptr : it->second;
}

NetFieldExportGroup* GuidCache::groupByIndex(uint32_t index) {
  auto it = groupsByIndex_.find(index);
  return it == groupsByIndex_.end() ? nullptr : it->second;
}

NetFieldExportGroup* GuidCache::addGroup(std::string path, uint32_t index, uint32_t numExports) {
  // A deque does not move its elements when it grows at the end, so the pointers in both maps stay
  // good. A path or index registered before now leads to the new group, while the older group
  // stays in groups_.
  NetFieldExportGroup& g = groups_.emplace_back();
  g.PathName = std::move(path);
  g.PathNameIndex = index;
  g.NumExports = numExports;
  groupsByPath_[g.PathName] = &g;
  groupsByIndex_[index] = &g;
  ++generation_;
  return &g;
}

namespace {

// A real replay exports some 20,000 paths of a few dozen characters each.
constexpr size_t kFirstArenaBlock = 64 * 1024;

}  // namespace

GuidCache::GuidCache() : arena_(kFirstArenaBlock) {}

std::string_view GuidCache::keep(std::string_view text) {
  if (text.empty()) return {};
  auto* at = static_cast<char*>(arena_.allocate(text.size(), 1));
  std::copy(text.begin(), text.end(), at);
  return {at, text.size()};
}

void GuidCache::setPath(uint32_t guid, std::string_view path, uint32_t outer) {
  auto [at, added] = pathByGUID_.try_emplace(guid);
  PathEntry& e = at->second;
  // An outer of 0 means none was given and does not erase a known one. Repeating a known export
  // leaves here without raising generation_, which keeps GroupFor's answers usable.
  if (!added && e.path == path && (outer == 0 || e.outer == outer)) return;
  // A path that changes keeps its old characters in the arena: re-exports with a new path are
  // rare, and the arena is bounded by the stream that was read.
  if (added || e.path != path) e.path = keep(path);
  if (outer != 0) e.outer = outer;
  ++generation_;
}

const std::string_view* GuidCache::pathOf(uint32_t guid) const {
  auto it = pathByGUID_.find(guid);
  return it == pathByGUID_.end() ? nullptr : &it->second.path;
}

uint32_t GuidCache::outerOf(uint32_t guid) const {
  auto it = pathByGUID_.find(guid);
  return it == pathByGUID_.end() ? 0 : it->second.outer;
}

std::string GuidCache::fullPath(uint32_t guid, int depth) const {
  // At the limit the caller gets an empty string and falls back to its own path, so an overlong
  // chain loses its outermost parts and a loop ends. A GUID that is its own outer gives its path
  // 17 times, for depths 0 to 16.
  if (depth > kMaxGUIDDepth) return {};
  auto it = pathByGUID_.find(guid);
  if (it == pathByGUID_.end()) return {};
  const PathEntry& e = it->second;
  if (e.outer != 0) {
    std::string full = fullPath(e.outer, depth + 1);
    if (!full.empty()) {
      full += '.';
      full += e.path;
      return full;
    }
  }
  return std::string(e.path);
}

const NetFieldExportGroup* GuidCache::lookup(const std::string& candidate) const {
  if (candidate.empty()) return nullptr;
  if (const auto* g = groupByPath(candidate)) return g;
  return groupByPath(candidate + "_C");
}

const NetFieldExportGroup* GuidCache::GroupFor(uint32_t guid) const {
  Memo& m = groupFor_[guid];
  // A new Memo has generation 0 while generation_ starts at 1, so the first call always searches.
  // A null answer is remembered too.
  if (m.generation != generation_) m = {generation_, searchGroup(guid)};
  return m.group;
}

const NetFieldExportGroup* GuidCache::searchGroup(uint32_t guid) const {
  const std::string_view* path = pathOf(guid);
  if (path == nullptr) return nullptr;
  if (const auto* g = lookup(fullPath(guid))) return g;
  if (const auto* g = lookup(std::string(*path))) return g;
  constexpr std::string_view defaultPrefix = "Default__";
  if (path->starts_with(defaultPrefix)) {
    std::string bare(path->substr(defaultPrefix.size()));
    std::string outer = fullPath(outerOf(guid));
    if (!outer.empty()) {
      if (const auto* g = lookup(outer + "." + bare)) return g;
    }
    if (const auto* g = lookup(bare)) return g;
  }
  return nullptr;
}

namespace {

// Both readers share the layout; only the widths of the flags and checksum differ.
// path is the caller's buffer for the paths read (each is kept by the cache before the next is
// read), so that a run of exports costs no allocation per path.
template <class R>
uint32_t readGUID(R& r, GuidCache* cache, bool exporting, int depth, std::string& path) {
  if (depth > kMaxGUIDDepth) return 0;
  uint32_t guid = r.ReadIntPacked();
  // GUID 0 ends a chain of outers. GUID 1 is followed by flags even when exporting is false.
  if (!r.Ok() || guid == 0 || (guid != 1 && !exporting)) return guid;
  uint8_t flags = r.ReadUint8();
  if (flags & 1) {
    // The outer precedes the path in the stream and uses the same buffer, so setPath must have
    // copied the outer's text before the next read overwrites it.
    uint32_t outer = readGUID(r, cache, true, depth + 1, path);
    r.ReadFStringInto(path);
    if (flags & 2) r.ReadUint32();
    // Without a cache the export is still read, which leaves the reader just after it.
    if (cache != nullptr && !path.empty() && r.Ok()) cache->setPath(guid, path, outer);
  }
  return guid;
}

}  // namespace

uint32_t readNetGUIDBytes(ByteCursor& r, GuidCache* cache, bool exporting, int depth) {
  std::string path;
  return readGUID(r, cache, exporting, depth, path);
}

uint32_t readNetGUIDBytes(ByteCursor& r, GuidCache* cache, bool exporting, int depth,
                          std::string& scratch) {
  return readGUID(r, cache, exporting, depth, scratch);
}

uint32_t readNetGUID(BitReader& r, GuidCache* cache, bool exporting, int depth) {
  std::string path;
  return readGUID(r, cache, exporting, depth, path);
}

void ReceiveNetGUIDBunch(BitReader& r, GuidCache& cache) {
  if (r.ReadBit()) return;  // a property-layout export instead
  uint32_t count = r.ReadUint32();
  // Too large a count drops the whole bunch, whereas a read error inside the loop keeps the
  // exports already stored.
  if (!r.Ok() || count > kMaxGUIDCount) return;
  std::string path;
  for (uint32_t i = 0; i < count && r.Ok(); ++i) readGUID(r, &cache, true, 0, path);
}

}  // namespace netstream
