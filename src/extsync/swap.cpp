// Putting a freshly unpacked folder in place of the installed one without a moment in which the
// browser would find no extension folder.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "extsync/extsync.h"

namespace extsync {

namespace fs = std::filesystem;

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void step(const SwapOptions& opts, SwapStep s) {
  if (opts.onStep) opts.onStep(s);
}

core::Status removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return core::failf("remove {}: {}", path, ec.message());
  return {};
}

}  // namespace

core::Status swapIn(const std::string& fresh, const std::string& dir, const SwapOptions& opts) {
  if (!exists(dir)) {
    if (::rename(fresh.c_str(), dir.c_str()) != 0)
      return core::fail(core::pathError("rename", fresh, errno));
    step(opts, SwapStep::Renamed);
    return {};
  }

  if (!opts.noExchange) {
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) == 0) {
      step(opts, SwapStep::Exchanged);
      // `fresh` now names the old folder. The new one is in place whatever happens to the old:
      // a folder left behind is cleared by the next unpacking.
      (void)removeTree(fresh);
      step(opts, SwapStep::Removed);
      return {};
    }
    int e = errno;
    // Only a file system that cannot exchange falls back; other failures are reported.
    if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP)
      return core::fail(core::pathError("rename", fresh, e));
  }

  const std::string aside = dir + ".old";
  if (auto s = removeTree(aside); !s) return s;
  if (::rename(dir.c_str(), aside.c_str()) != 0)
    return core::fail(core::pathError("rename", dir, errno));
  step(opts, SwapStep::AsideMoved);
  if (::rename(fresh.c_str(), dir.c_str()) != 0) {
    int e = errno;
    core::Error err = core::pathError("rename", fresh, e);
    if (::rename(aside.c_str(), dir.c_str()) != 0)
      return core::failf("{} (putting {} back failed too: {})", err.text(), aside,
                         core::errnoText(errno));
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
    if (::rename(aside.c_str(), dir.c_str()) == 0) return;
  }
  std::error_code ec;
  fs::remove_all(aside, ec);
}

}  // namespace extsync
