/*
 * Turns the launcher's manifests into install folders and searches the binaries folders of their
 * projects for the DLL. findGameLibrary tries the places in a fixed order and returns at the first
 * hit; each folder tried goes into one list, which becomes the failure text. Folders that cannot
 * be listed count as empty, so a bad entry does not stop the search.
 */
#include "oodle/installed.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "core/environment.h"
#include "core/files.h"
#include "core/json.h"

namespace oodle {

namespace {

// The game's own project folder inside its install folder; its DLL is preferred over that of
// any other game of the same engine.
constexpr std::string_view kGameProject = "FortniteGame";
// A manifest is a few kilobytes; anything far larger is not one.
constexpr size_t kManifestLimit = 1 << 20;

std::string lower(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool isLibraryName(std::string_view name) {
  const std::string n = lower(name);
  return n.starts_with("oo2core_") && n.ends_with("_win64.dll");
}

std::string join(const std::string& dir, std::string_view name) {
  return core::utf8Of((core::pathOf(dir) / core::pathOf(name)).make_preferred());
}

std::string binariesOf(const std::string& installDir, std::string_view project) {
  return join(join(join(installDir, project), "Binaries"), "Win64");
}

std::vector<core::DirEntry> entries(const std::string& dir) {
  auto list = core::listDir(dir);
  return list ? std::move(*list) : std::vector<core::DirEntry>{};
}

// Returns the first match in listing order, or an empty string, which the callers read as no hit.
// A folder with a matching name does not count.
std::string findIn(const std::string& dir) {
  for (const auto& e : entries(dir))
    if (e.type == core::EntryType::Regular && isLibraryName(e.name)) return join(dir, e.name);
  return {};
}

// The install folders the launcher's manifests name, in the manifests' name order.
std::vector<std::string> installFolders(const std::string& manifestsDir) {
  std::vector<std::string> out;
  if (manifestsDir.empty()) return out;
  for (const auto& e : entries(manifestsDir)) {
    if (e.type != core::EntryType::Regular || !lower(e.name).ends_with(".item")) continue;
    auto text = core::readFile(join(manifestsDir, e.name), kManifestLimit);
    if (!text) continue;
    auto doc = core::parseJson(*text);
    if (!doc || !doc->is_object()) continue;
    std::string where = core::jsonText(*doc, "InstallLocation");
    // An empty install folder would make the later joins relative, and the search would run below
    // the working folder.
    if (!where.empty()) out.push_back(std::move(where));
  }
  return out;
}

}  // namespace

std::string launcherManifestsDir() {
  auto data = core::getEnvNonEmpty("ProgramData");
  if (!data) return {};
  return join(join(join(join(*data, "Epic"), "EpicGamesLauncher"), "Data"), "Manifests");
}

core::Result<std::string> findGameLibrary(const GamePlaces& places) {
  std::vector<std::string> looked;
  // Records the folder before searching it, so that a failure also names folders that do not
  // exist.
  auto tryDir = [&](const std::string& dir) {
    looked.push_back(dir);
    return findIn(dir);
  };
  if (!places.configured.empty()) {
    auto parent = core::pathOf(places.configured).parent_path();
    // A bare file name has an empty parent, which is left out rather than listed as a blank.
    if (!parent.empty())
      if (auto hit = tryDir(core::utf8Of(parent.make_preferred())); !hit.empty()) return hit;
  }
  const auto installs = installFolders(places.manifestsDir);
  // This pass covers all installs before the next one starts; in a single pass, another game whose
  // manifest sorts earlier would win.
  for (const auto& install : installs)
    if (auto hit = tryDir(binariesOf(install, kGameProject)); !hit.empty()) return hit;
  for (const auto& install : installs) {
    for (const auto& project : entries(install)) {
      // Other subfolders are each tried as a project, even without a Binaries folder. The
      // preferred project had its turn above and would otherwise be listed twice.
      if (project.type != core::EntryType::Directory || project.name == kGameProject) continue;
      if (auto hit = tryDir(binariesOf(install, project.name)); !hit.empty()) return hit;
    }
  }
  std::string text = "no Oodle library (oo2core_*_win64.dll) found";
  for (size_t i = 0; i < looked.size(); ++i) text += (i == 0 ? " in " : ", ") + looked[i];
  if (installs.empty())
    text += places.manifestsDir.empty()
                ? "; no game manifests to look in"
                : "; no installed game in the launcher's manifests in " + places.manifestsDir;
  return core::fail(text + "; pick it by hand");
}

}  // namespace oodle
