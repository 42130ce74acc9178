/*
 * Carries out reads, writes, renames, folder creation and listings through POSIX and Linux calls,
 * and turns a failed call's errno into an error with the operation and path. Errno is kept in a
 * local before cleanup calls such as close, which may overwrite it. Both file writers and
 * UniqueFile::write share one loop for partial writes. A UniqueFile is created, written, synced
 * and closed by separate calls, after which renameFile can put it in place and syncFolder can make
 * that rename durable.
 */
#include "core/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <vector>

#include "core/files_sys.h"

namespace core {

using files_detail::sysError;

void binaryStandardStreams() {}

std::optional<FileID> fileIDOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileID{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// The path is opened once and then checked through the descriptor, so type, size, content and
// identity belong to one file even if the name is given to another meanwhile.
Result<std::string> readFile(const std::string& path, const ReadOptions& opts) {
  const size_t maxBytes = opts.maxBytes;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (opts.nonBlocking ? O_NONBLOCK : 0));
  if (fd < 0) return fail(sysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return fail(sysError("stat", path, e));
  }
  if (S_ISDIR(st.st_mode) || (opts.regularOnly && !S_ISREG(st.st_mode))) {
    ::close(fd);
    return fail(sysError("read", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  }
  // This early check refuses an oversized file before memory is taken for it. Exactly maxBytes
  // passes, as only a larger size fails.
  if (!opts.head && maxBytes > 0 && static_cast<size_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return failf("{}: file too large", path);
  }
  std::string data;
  // Not cleared first: the read overwrites it, and what it does not reach is cut off below.
  data.resize_and_overwrite(opts.head ? maxBytes : static_cast<size_t>(st.st_size),
                            [](char*, size_t n) { return n; });
  size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      // The file may have grown since fstat. A small probe tells; growing the buffer just to
      // find the end would double a large file's memory for nothing.
      if (maxBytes > 0 && data.size() >= maxBytes) break;
      // Each probe is appended and the loop probes again until a read gives 0. A file whose stat
      // size is 0 although it has content, as under /proc, is read wholly this way.
      char probe[4096];
      ssize_t p = ::read(fd, probe, sizeof probe);
      if (p < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return fail(sysError("read", path, e));
      }
      if (p == 0) break;
      data.append(probe, static_cast<size_t>(p));
      got = data.size();
      continue;
    }
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(sysError("read", path, e));
    }
    // The end came before the buffer was full: the file shrank, or a head read asked for more than
    // there is. With maxBytes 40 and a 10-byte file, got is 10 and the resize below cuts the other
    // 30.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  // Growth after fstat can pass the limit through a probe: 8 bytes at fstat, a limit of 10 and 5
  // appended give 13, which fails here.
  if (!opts.head && maxBytes > 0 && got > maxBytes) return failf("{}: file too large", path);
  if (opts.id)
    *opts.id = FileID{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return data;
}

namespace {
// Writes all of data to fd; the errno of a failed write, else 0.
int writeAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    // write may take only part of the data, so off advances by what was taken; an interrupted call
    // is repeated from the same place.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += static_cast<size_t>(n);
  }
  return 0;
}
}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view data, FileMode mode,
                       std::string tmpPath) {
  if (tmpPath.empty()) tmpPath = path + ".tmp";
  // The umask can strip bits from the mode given to open, so the fchmod that follows also makes
  // the mode exact for a new file.
  int fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(sysError("open", tmpPath, errno));
  // An existing temporary file keeps its old mode under O_CREAT; set the one asked for.
  ::fchmod(fd, mode);
  if (int e = writeAll(fd, data); e != 0) {
    ::close(fd);
    ::unlink(tmpPath.c_str());
    return fail(sysError("write", tmpPath, e));
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmpPath.c_str());
    return fail(sysError("sync", tmpPath, e));
  }
  // Some file systems report a failed write only at close, so its result counts before the old
  // file is replaced.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpPath.c_str());
    return fail(sysError("close", tmpPath, e));
  }
  // rename swaps the name in one step only within a file system, so a caller's tmpPath must lie on
  // the same one as path; otherwise this fails with EXDEV.
  if (::rename(tmpPath.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpPath.c_str());
    return fail(files_detail::sysError2("rename", tmpPath, path, e));
  }
  return {};
}

// O_NOFOLLOW looks at the last part of the path only; links among the parent folders are still
// followed. The data goes straight into the named file, without a temporary one.
Status writeFileNoFollow(const std::string& path, std::string_view data, FileMode mode) {
  // O_NOFOLLOW: a file is written, never through a link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(sysError("open", path, errno));
  // An existing file keeps its mode through O_CREAT; set the one asked for.
  if (::fchmod(fd, mode) != 0) {
    int e = errno;
    ::close(fd);
    return fail(sysError("chmod", path, e));
  }
  if (int e = writeAll(fd, data); e != 0) {
    ::close(fd);
    return fail(sysError("write", path, e));
  }
  if (::close(fd) != 0) return fail(sysError("close", path, errno));
  return {};
}

Result<UniqueFile> UniqueFile::create(const std::string& dir, const std::string& prefix) {
  std::string tmpl = dir + "/" + prefix + "XXXXXX";
  // mkostemp writes the chosen letters over the X's, so it needs a writable, null-terminated copy;
  // tmpl stays unchanged for the error text.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return fail(pathError("create", tmpl, errno));
  return UniqueFile(std::string(buf.data()), fd);
}

UniqueFile::UniqueFile(UniqueFile&& o) noexcept : path_(std::move(o.path_)), handle_(o.handle_) {
  // Only one object may own the descriptor; without this the moved-from object's destructor would
  // close it under the new owner.
  o.handle_ = -1;
}

UniqueFile::~UniqueFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Status UniqueFile::write(std::string_view data) {
  if (int e = writeAll(static_cast<int>(handle_), data); e != 0)
    return fail(pathError("write", path_, e));
  return {};
}

Status UniqueFile::sync() {
  if (::fsync(static_cast<int>(handle_)) != 0) return fail(pathError("sync", path_, errno));
  return {};
}

Status UniqueFile::setMode(FileMode mode) {
  if (::fchmod(static_cast<int>(handle_), mode) != 0) return fail(pathError("chmod", path_, errno));
  return {};
}

Status UniqueFile::close() {
  if (handle_ == -1) return {};
  int rc = ::close(static_cast<int>(handle_));
  // Linux gives the descriptor up even when close reports an error. Marking it closed first keeps
  // the destructor from closing a number that may already belong to another file.
  handle_ = -1;
  if (rc != 0) return fail(pathError("close", path_, errno));
  return {};
}

void syncFolder(const std::string& dir) {
  // Best effort: a folder that cannot be opened or synced is passed over without an error.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

Status renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return fail(files_detail::sysError2("rename", from, to, errno));
  return {};
}

Status exchangePaths(const std::string& a, const std::string& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
    return fail(files_detail::sysError2("exchange", a, b, errno));
  return {};
}

// Each prefix that ends before a slash is made in turn: "/a/b" gives "" (skipped), "/a", then
// "/a/b". A doubled or trailing slash only names an existing folder again.
Status makeDirs(const std::string& path, FileMode mode) {
  if (path.empty()) return {};
  std::string cur;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    pos = next + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), mode) != 0) {
      int e = errno;
      if (e == EEXIST) {
        struct stat st {};
        // Creating first and looking afterwards means a folder made by another process in between
        // still counts as success.
        if (::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return fail(sysError("mkdir", cur, ENOTDIR));
      }
      return fail(sysError("mkdir", cur, e));
    }
  }
  return {};
}

Result<std::vector<DirEntry>> listDir(const std::string& dir,
                                      const std::function<bool(std::string_view)>& want) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(sysError("open", dir, errno));
  int dfd = ::dirfd(d);
  std::vector<DirEntry> out;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // therefore cleared before each call, since the filter or a failed fstatat may have set it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == ".." || (want && !want(n))) {
      errno = 0;
      continue;
    }
    DirEntry entry{std::string(n)};
    struct stat st {};
    // The name is looked up in the folder already open, not by path again. On failure the entry
    // stays in the list with type Unknown and size 0.
    if (::fstatat(dfd, e->d_name, &st, 0) == 0) {
      entry.type = S_ISREG(st.st_mode)   ? EntryType::Regular
                   : S_ISDIR(st.st_mode) ? EntryType::Directory
                                         : EntryType::Other;
      entry.size = static_cast<int64_t>(st.st_size);
      entry.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    out.push_back(std::move(entry));
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return fail(sysError("readdirent", dir, err));
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace core
