// The unpacked browser-extension folder kept in step with the version the server publishes:
// read the installed version, ask the server for the current one, download and unpack the
// archive beside the folder, check its manifest and swap it in.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"

namespace extsync {

// The most that is read of the download, and the most one unpacked file may hold.
inline constexpr size_t kMaxZipBytes = size_t{20} << 20;
// An archive may not unpack to more than this in all, nor hold more entries than this.
inline constexpr size_t kMaxUnpackedBytes = 10 * kMaxZipBytes;
inline constexpr size_t kMaxEntries = 10000;
// How much of the server's chrome.json answer is read.
inline constexpr size_t kMaxLatestBytes = size_t{1} << 20;

// The "version" of dir/manifest.json; empty when the file is missing, unreadable or not JSON.
std::string InstalledVersion(const std::string& dir);

struct Outcome {
  std::string version;  // what the folder holds when Sync returns (possibly empty)
  bool updated = false;
  std::optional<core::Error> err;
};

// One sync of dir against the server: GET <server>/ext/chrome.json and, when it announces
// another version than the folder holds, download the archive, unpack it to dir + ".tmp", check
// its manifest and swap it in. A 404 means nothing is published. With no client, Sync uses its
// own with a 60-second limit per request. The archive must be an https address or lie on the
// server's own scheme, host and port.
Outcome Sync(const core::Context& ctx, core::http::Client* client, std::string_view serverURL,
             const std::string& dir);

// Unpacks a ZIP archive held in memory into destination (deleted and created afresh, 0755).
// Entries are written under their lexically cleaned names (files 0644); directory and symbolic
// link entries are skipped; a name that leaves the folder fails with "archive entry escapes:
// \"<name>\"".
core::Status extract(std::string_view archive, const std::string& destination);

// An entry name cleaned lexically: duplicate separators, "." and ".." resolved, no trailing
// separator ("a//b/../c/" → "a/c", "" → ".").
std::string cleanEntryName(std::string_view name);

// The installation steps of a swap, named for the hook below.
enum class SwapStep {
  Exchanged,   // the new folder is in place and the old one holds its temporary name
  AsideMoved,  // without an atomic exchange: the old folder was renamed aside
  Renamed,     // without an atomic exchange: the new folder was renamed in
  Removed,     // the old folder is gone
};

struct SwapOptions {
  // Called after each step (tests stop the process there).
  std::function<void(SwapStep)> onStep;
  // Use the rename-aside sequence even where the file system can exchange two names.
  bool noExchange = false;
};

// Puts the complete folder `fresh` in place of `dir`, so that `dir` always names either the old
// or the new complete folder: an atomic exchange of the two names where the file system offers
// it, otherwise the old folder is renamed to dir + ".old", the new one renamed in and the old
// one deleted (put back when the rename fails). `fresh` is gone afterwards.
core::Status swapIn(const std::string& fresh, const std::string& dir, const SwapOptions& opts = {});

// Finishes a swap that was cut short: an aside folder goes back when dir is missing, and is
// deleted when dir is there.
void recoverSwap(const std::string& dir);

}  // namespace extsync
