// Putting a freshly unpacked folder in place of the installed one without a moment in which the
// browser would find no extension folder.
#include <cerrno>
#include <filesystem>

#include "core/files.h"
#include "extsync/extsync.h"

namespace extsync {

namespace fs = std::filesystem;

namespace {

// Present under that name, a link included.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(core::pathOf(path), ec));
}

// 0 when renamed, else the errno of the failure.
int moveTo(const std::string& from, const std::string& to) {
  auto st = core::renameFile(from, to);
  return st ? 0 : core::errnoOf(st.error());
}

void step(const SwapOptions& opts, SwapStep s) {
  if (opts.onStep) opts.onStep(s);
}

core::Status removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(core::pathOf(path), ec);
  if (ec) return core::failf("remove {}: {}", path, ec.message());
  return {};
}

}  // namespace

core::Status swapIn(const std::string& fresh, const std::string& dir, const SwapOptions& opts) {
  if (!exists(dir)) {
    if (int e = moveTo(fresh, dir); e != 0) return core::fail(core::pathError("rename", fresh, e));
    step(opts, SwapStep::Renamed);
    return {};
  }

  if (!opts.noExchange) {
    auto exchanged = core::exchangePaths(fresh, dir);
    if (exchanged) {
      step(opts, SwapStep::Exchanged);
      // `fresh` now names the old folder. The new one is in place whatever happens to the old:
      // a folder left behind is cleared by the next unpacking.
      (void)removeTree(fresh);
      step(opts, SwapStep::Removed);
      return {};
    }
    // Only a system or file system that cannot exchange falls back; other failures are
    // reported.
    int e = core::errnoOf(exchanged.error());
    if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP)
      return core::fail(core::pathError("rename", fresh, e));
  }

  const std::string aside = dir + ".old";
  if (auto s = removeTree(aside); !s) return s;
  if (int e = moveTo(dir, aside); e != 0) return core::fail(core::pathError("rename", dir, e));
  step(opts, SwapStep::AsideMoved);
  if (int e = moveTo(fresh, dir); e != 0) {
    core::Error err = core::pathError("rename", fresh, e);
    if (int back = moveTo(aside, dir); back != 0)
      return core::failf("{} (putting {} back failed too: {})", err.text(), aside,
                         core::errnoText(back));
    return core::fail(err);
  }
  step(opts, SwapStep::Renamed);
  // An aside folder left behind is removed by recoverSwap at the next sync.
  (void)removeTree(aside);
  step(opts, SwapStep::Removed);
  return {};
}

void recoverSwap(const std::string& dir) {
  const std::string aside = dir + ".old";
  if (!exists(aside)) return;
  if (!exists(dir)) {
    if (moveTo(aside, dir) == 0) return;
  }
  std::error_code ec;
  fs::remove_all(core::pathOf(aside), ec);
}

}  // namespace extsync
