// The Windows half of files.h: the same contracts through the Windows file API, paths widened
// to UTF-16 at each call, Windows error codes given as the errno values they correspond to.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <cerrno>
#include <cstdio>

#include <algorithm>
#include <random>

#include "core/files.h"
#include "core/files_sys.h"
#include "core/winapi.h"

namespace core {

using files_detail::sysError;

namespace {

// To be called straight after the failing call, as a later API call may overwrite the thread's
// last error.
int lastErrno() {
  return win::errnoFromWin32(GetLastError());
}

// Owns an open handle.
struct Handle {
  // INVALID_HANDLE_VALUE, not null, stands for "nothing open", because that is what CreateFileW
  // returns on failure.
  HANDLE h = INVALID_HANDLE_VALUE;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle) {}
  // A copy would close the same handle a second time.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { close(); }
  bool ok() const { return h != INVALID_HANDLE_VALUE; }
  // Lets a caller close early and see whether it worked; the destructor then finds nothing left to
  // do. With nothing open it returns true.
  bool close() {
    bool good = true;
    if (ok()) good = CloseHandle(h) != 0;
    h = INVALID_HANDLE_VALUE;
    return good;
  }
};

// Folders open too (FILE_FLAG_BACKUP_SEMANTICS), so that reading one is refused as on Linux.
HANDLE openForRead(const std::string& path) {
  // All three kinds of sharing are granted, so that a reader does not keep others from writing,
  // renaming or deleting the file meanwhile.
  return CreateFileW(win::widen(path).c_str(), GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

int64_t unixNanos(FILETIME ft) {
  // FILETIME counts 100 ns steps since 1601-01-01.
  uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // The subtraction moves the start to 1970-01-01, and times 100 turns steps into nanoseconds:
  // 10000000 steps after that date give 1000000000. It is done in signed numbers, so earlier dates
  // come out negative.
  return (static_cast<int64_t>(ticks) - 116444736000000000LL) * 100;
}

int writeAll(HANDLE h, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    // WriteFile counts in 32 bits, so large data goes out in pieces of at most 1 GiB: 2.5 GiB
    // takes calls of 1, 1 and 0.5 GiB.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(h, data.data() + off, chunk, &wrote, nullptr)) return lastErrno();
    off += wrote;
  }
  return 0;
}

// A name that does not exist gives false as well, so a caller that must tell the two apart asks
// for the attributes itself.
bool isDirectory(const std::string& path) {
  DWORD a = GetFileAttributesW(win::widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

void binaryStandardStreams() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

// The file index can be had only from an open handle. It is put together from the same fields as
// in readFile, so the two identities can be compared.
std::optional<FileID> fileIDOf(const std::string& path) {
  Handle f(openForRead(path));
  if (!f.ok()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(f.h, &info)) return std::nullopt;
  return FileID{info.dwVolumeSerialNumber,
                (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

Result<std::string> readFile(const std::string& path, const ReadOptions& opts) {
  const size_t maxBytes = opts.maxBytes;
  Handle f(openForRead(path));
  if (!f.ok()) return fail(sysError("open", path, lastErrno()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(f.h, &info)) return fail(sysError("stat", path, lastErrno()));
  bool dir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // A handle that is not a disk file, such as a pipe or a device, counts as not regular. A folder
  // is refused in either case.
  if (dir || (opts.regularOnly && GetFileType(f.h) != FILE_TYPE_DISK))
    return fail(sysError("read", path, dir ? EISDIR : EINVAL));
  // The size comes in two 32-bit halves: high 1 and low 5 mean 4294967301 bytes.
  uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (!opts.head && maxBytes > 0 && size > maxBytes) return failf("{}: file too large", path);
  std::string data;
  // Not cleared first: the read overwrites it, and what it does not reach is cut off below.
  data.resize_and_overwrite(opts.head ? maxBytes : static_cast<size_t>(size),
                            [](char*, size_t n) { return n; });
  size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      // The file may have grown since its size was read; a small probe tells.
      if (maxBytes > 0 && data.size() >= maxBytes) break;
      char probe[4096];
      DWORD p = 0;
      if (!ReadFile(f.h, probe, sizeof probe, &p, nullptr))
        return fail(sysError("read", path, lastErrno()));
      if (p == 0) break;
      data.append(probe, p);
      got = data.size();
      continue;
    }
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - got, 1u << 30));
    DWORD n = 0;
    if (!ReadFile(f.h, data.data() + got, chunk, &n, nullptr))
      return fail(sysError("read", path, lastErrno()));
    // At the end of a file ReadFile succeeds with 0 bytes; a false return is a real error and has
    // been handled above.
    if (n == 0) break;
    got += n;
  }
  data.resize(got);
  if (!opts.head && maxBytes > 0 && got > maxBytes) return failf("{}: file too large", path);
  if (opts.id)
    *opts.id = FileID{info.dwVolumeSerialNumber,
                      (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  return data;
}

// The mode has no name because it is not used: access rights come from the folder.
Status writeFileAtomic(const std::string& path, std::string_view data, FileMode,
                       std::string tmpPath) {
  if (tmpPath.empty()) tmpPath = path + ".tmp";
  std::wstring wtmp = win::widen(tmpPath);
  // Share mode 0 keeps others from opening the temporary file while it is incomplete.
  // CREATE_ALWAYS empties one left from an earlier run.
  Handle f(CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.ok()) return fail(sysError("open", tmpPath, lastErrno()));
  // The handle is closed first, because a file opened without sharing cannot be deleted while it
  // is open. The error code arrives as an argument, so it is read before these two calls can
  // change it.
  auto failAndRemove = [&](std::string_view op, int e) {
    f.close();
    DeleteFileW(wtmp.c_str());
    return fail(sysError(op, tmpPath, e));
  };
  if (int e = writeAll(f.h, data); e != 0) return failAndRemove("write", e);
  if (!FlushFileBuffers(f.h)) return failAndRemove("sync", lastErrno());
  // The rename below needs the file closed, again because it was opened without sharing.
  if (!f.close()) return failAndRemove("close", lastErrno());
  if (!MoveFileExW(wtmp.c_str(), win::widen(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    int e = lastErrno();
    DeleteFileW(wtmp.c_str());
    return fail(files_detail::sysError2("rename", tmpPath, path, e));
  }
  return {};
}

Status writeFileNoFollow(const std::string& path, std::string_view data, FileMode) {
  std::wstring wpath = win::widen(path);
  DWORD a = GetFileAttributesW(wpath.c_str());
  // The invalid value has all bits set, so without the first test a missing file would look like a
  // link. ELOOP is also what O_NOFOLLOW gives on Linux.
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return fail(sysError("open", path, ELOOP));
  // FILE_FLAG_OPEN_REPARSE_POINT: a link put there in the meantime is opened itself, not its
  // target, and then refused below.
  Handle f(CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!f.ok()) return fail(sysError("open", path, lastErrno()));
  if (int e = writeAll(f.h, data); e != 0) return fail(sysError("write", path, e));
  if (!f.close()) return fail(sysError("close", path, lastErrno()));
  return {};
}

Result<UniqueFile> UniqueFile::create(const std::string& dir, const std::string& prefix) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  // CREATE_NEW refuses a name that is taken, and only then is another one drawn. Any other failure
  // ends the loop at once, and after 100 taken names the result is EEXIST.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = joinPath(dir, prefix);
    // sizeof counts the closing null, so one is taken off: the index runs from 0 to 61 over the 62
    // characters.
    for (int i = 0; i < 6; ++i) path.push_back(kLetters[rd() % (sizeof kLetters - 1)]);
    // Others may read the file while it is open but not write, rename or delete it, so it has to
    // be closed before it is moved into place.
    HANDLE h = CreateFileW(win::widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return UniqueFile(path, reinterpret_cast<intptr_t>(h));
    if (GetLastError() != ERROR_FILE_EXISTS)
      return fail(pathError("create", joinPath(dir, prefix) + "XXXXXX", lastErrno()));
  }
  return fail(pathError("create", joinPath(dir, prefix) + "XXXXXX", EEXIST));
}

UniqueFile::UniqueFile(UniqueFile&& o) noexcept : path_(std::move(o.path_)), handle_(o.handle_) {
  // Leaves the moved-from object without a handle, so that its destructor does not close the one
  // handed over.
  o.handle_ = -1;
}

UniqueFile::~UniqueFile() {
  // INVALID_HANDLE_VALUE is -1 too, so the same number marks a closed file here and on POSIX.
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Status UniqueFile::write(std::string_view data) {
  if (int e = writeAll(reinterpret_cast<HANDLE>(handle_), data); e != 0)
    return fail(pathError("write", path_, e));
  return {};
}

Status UniqueFile::sync() {
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(handle_)))
    return fail(pathError("sync", path_, lastErrno()));
  return {};
}

// Succeeds without doing anything, so that callers need no separate path for Windows.
Status UniqueFile::setMode(FileMode) {
  return {};
}

Status UniqueFile::close() {
  if (handle_ == -1) return {};
  bool ok = CloseHandle(reinterpret_cast<HANDLE>(handle_)) != 0;
  // Reset whatever the result, so that a second close() or the destructor does not use the handle
  // again.
  handle_ = -1;
  if (!ok) return fail(pathError("close", path_, lastErrno()));
  return {};
}

void syncFolder(const std::string&) {
  // Renames are made durable by MOVEFILE_WRITE_THROUGH.
}

// Copying is not among the flags, so a move to another volume fails instead of turning into a copy
// that readers could see half done.
Status renameFile(const std::string& from, const std::string& to) {
  // Write-through: the rename is on the disk when this returns (what syncFolder does on Linux).
  if (!MoveFileExW(win::widen(from).c_str(), win::widen(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail(files_detail::sysError2("rename", from, to, lastErrno()));
  return {};
}

Status exchangePaths(const std::string& a, const std::string& b) {
  // Windows has no exchange of two names.
  return fail(files_detail::sysError2("exchange", a, b, ENOSYS));
}

// Walks the prefixes before each "/" or "\": "C:\a\b" gives "C:" (skipped), "C:\a" and "C:\a\b".
// In "\\srv\share\x" the prefixes "\\srv" and "\\srv\share" hold two and three backslashes and are
// skipped; the fourth comes with "x", the first folder made.
Status makeDirs(const std::string& path, FileMode) {
  if (path.empty()) return {};
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find_first_of("/\\", pos);
    if (next == std::string::npos) next = path.size();
    std::string cur = path.substr(0, next);
    pos = next + 1;
    // A drive ("C:") or the server and share of a network path is no folder to create.
    bool networkHead = cur.starts_with("\\\\") && std::count(cur.begin(), cur.end(), '\\') < 4;
    if (cur.empty() || cur.back() == ':' || networkHead) continue;
    if (!CreateDirectoryW(win::widen(cur).c_str(), nullptr)) {
      // Kept at once, because isDirectory makes an API call that can replace the last error.
      DWORD code = GetLastError();
      if (code == ERROR_ALREADY_EXISTS) {
        if (isDirectory(cur)) continue;
        return fail(sysError("mkdir", cur, ENOTDIR));
      }
      // For some existing folders, such as a drive's root, Windows answers "access denied" instead
      // of "already exists".
      if (code == ERROR_ACCESS_DENIED && isDirectory(cur)) continue;
      return fail(sysError("mkdir", cur, win::errnoFromWin32(code)));
    }
  }
  return {};
}

Result<std::vector<DirEntry>> listDir(const std::string& dir,
                                      const std::function<bool(std::string_view)>& want) {
  // Checked before the search, so that a file given as dir fails with ENOTDIR and a missing name
  // with its own cause.
  if (!isDirectory(dir)) {
    DWORD a = GetFileAttributesW(win::widen(dir).c_str());
    return fail(sysError("open", dir, a == INVALID_FILE_ATTRIBUTES ? lastErrno() : ENOTDIR));
  }
  WIN32_FIND_DATAW fd{};
  HANDLE h = FindFirstFileExW(win::widen(dir + "\\*").c_str(), FindExInfoBasic, &fd,
                              FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  std::vector<DirEntry> out;
  if (h == INVALID_HANDLE_VALUE) {
    // An empty drive root has no "." or ".." entry, so finding nothing there means an empty list
    // and not a failure.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return out;
    return fail(sysError("open", dir, lastErrno()));
  }
  do {
    std::string name = win::narrow(fd.cFileName);
    // In a do-while loop, continue goes to the condition, so a skipped name still moves on to the
    // next entry.
    if (name == "." || name == ".." || (want && !want(name))) continue;
    DirEntry entry{name};
    bool isDir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // Type, size and time come with the search result, so no entry has to be opened.
    entry.type = isDir ? EntryType::Directory : EntryType::Regular;
    entry.size = isDir ? 0
                       : static_cast<int64_t>((static_cast<uint64_t>(fd.nFileSizeHigh) << 32) |
                                              fd.nFileSizeLow);
    entry.mtimeNs = unixNanos(fd.ftLastWriteTime);
    out.push_back(std::move(entry));
  } while (FindNextFileW(h, &fd));
  // Read before FindClose can change it. FindNextFileW returns false at the end and on failure
  // alike, and only this code tells which it was.
  DWORD code = GetLastError();
  FindClose(h);
  if (code != ERROR_NO_MORE_FILES)
    return fail(sysError("readdirent", dir, win::errnoFromWin32(code)));
  // Byte order, as in the POSIX half, so "B" comes before "a" whatever order the file system
  // gives.
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace core
