// Finding the decompressor DLL of a game installed on Windows. The game launcher keeps one
// manifest per installed game in its data folder (a JSON file "*.item" whose InstallLocation is
// the game's folder); a game ships the DLL in the 64-bit binaries folder of its project,
// <install folder>\<project>\Binaries\Win64.
#pragma once

#include <string>

#include "core/error.h"

namespace oodle {

struct GamePlaces {
  std::string configured;    // the path in the settings; its folder is looked in first
  std::string manifestsDir;  // the launcher's manifests; empty: none
};

// %ProgramData%\Epic\EpicGamesLauncher\Data\Manifests; empty when %ProgramData% is not set.
std::string launcherManifestsDir();

// The first oo2core_*_win64.dll (any letter case) found: beside the configured path, then in
// the binaries folders of the installed games, this game's own project before the others.
// Unreadable or broken manifests are passed over. The failure names every folder looked in.
core::Result<std::string> findGameLibrary(const GamePlaces& places);

}  // namespace oodle
