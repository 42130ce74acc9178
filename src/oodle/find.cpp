/*
 * Looks through plain library folders first and then walks engine trees below the home folder.
 * findIn() checks a single folder, and findBelow() applies it down a tree under a depth limit and
 * an entry budget. The first hit ends the search, so the order in which folders are tried is the
 * order of preference. The same folders, in that order, make up the error text.
 */
#include "oodle/find.h"

#include <filesystem>
#include <system_error>

#include "core/files.h"

namespace oodle {

namespace {

// Engine trees are walked this deep below their SDK folders, and at most this many entries in
// all, so that a large source tree never stalls the settings page.
constexpr int kEngineDepth = 6;
constexpr int kEngineBudget = 5000;

bool isLibraryName(std::string_view name) {
  return name.starts_with("liboo2core") && name.find(".so") != std::string_view::npos;
}

// A folder that cannot be listed counts as empty, so the search moves on to the next place.
std::vector<core::DirEntry> entries(const std::string& dir) {
  auto list = core::listDir(dir);
  return list ? std::move(*list) : std::vector<core::DirEntry>{};
}

// The library in one folder.
std::string findIn(const std::string& dir) {
  for (const auto& e : entries(dir))
    if (isLibraryName(e.name) && e.type == core::EntryType::Regular) return dir + "/" + e.name;
  return {};
}

// A bounded walk below a folder; links to folders are not followed.
std::string findBelow(const std::string& dir, int depth, int& budget) {
  if (depth < 0) return {};
  if (auto hit = findIn(dir); !hit.empty()) return hit;
  for (const auto& e : entries(dir)) {
    // Counts entries of every type. The budget is shared by the whole recursion, so once it is
    // spent the callers stop at their next entry too.
    if (--budget < 0) return {};
    if (e.type != core::EntryType::Directory) continue;
    std::string path = dir + "/" + e.name;
    std::error_code ec;
    if (std::filesystem::is_symlink(path, ec) || ec) continue;
    if (auto hit = findBelow(path, depth - 1, budget); !hit.empty()) return hit;
  }
  return {};
}

}  // namespace

std::vector<std::string> systemLibraryDirs() {
  return {"/usr/local/lib", "/usr/lib/x86_64-linux-gnu", "/usr/lib"};
}

core::Result<std::string> findLibrary(const SearchPlaces& places) {
  std::vector<std::string> dirs;
  // "/opt/a/x.so" gives "/opt/a"; a bare "x.so" or a file directly under "/" adds no folder.
  if (auto slash = places.configured.rfind('/'); slash != std::string::npos && slash > 0)
    dirs.push_back(places.configured.substr(0, slash));
  if (!places.home.empty()) dirs.push_back(places.home + "/.local/lib");
  dirs.insert(dirs.end(), places.systemDirs.begin(), places.systemDirs.end());
  for (const auto& d : dirs)
    if (auto hit = findIn(d); !hit.empty()) return hit;

  std::vector<std::string> looked = dirs;
  if (!places.home.empty()) {
    for (const auto& e : entries(places.home)) {
      if (!e.name.starts_with("UnrealEngine") && !e.name.starts_with("UE_")) continue;
      for (const char* sub : {"/Engine/Source/Runtime/OodleDataCompression",
                              "/Engine/Source/ThirdParty/Oodle", "/Engine/Binaries/ThirdParty"}) {
        std::string root = places.home + "/" + e.name + sub;
        looked.push_back(root);
        // Each root gets a fresh budget, so a large tree does not cut the next one short.
        int budget = kEngineBudget;
        if (auto hit = findBelow(root, kEngineDepth, budget); !hit.empty()) return hit;
      }
    }
  }
  std::string where;
  for (const auto& d : looked) where += (where.empty() ? "" : ", ") + d;
  return core::failf("no Oodle library (liboo2core*.so*) found in {}; pick it by hand", where);
}

}  // namespace oodle
