// Finding the decompressor library on this machine: beside the configured path, in the usual
// library folders, then in an engine source tree below the home folder, whose SDK carries it a
// few levels down.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace oodle {

struct SearchPlaces {
  std::string configured;               // the path in the settings; its folder is looked in first
  std::string home;                     // the home folder; empty: no ~/.local/lib, no engine trees
  std::vector<std::string> systemDirs;  // after ~/.local/lib, in order
};

// The library folders of this system, in the order they are searched.
std::vector<std::string> systemLibraryDirs();

// The first liboo2core*.so* found, as a path. In one folder the names are taken in order, so the
// plain name comes before versioned ones. The failure names every folder looked in.
core::Result<std::string> findLibrary(const SearchPlaces& places);

}  // namespace oodle
