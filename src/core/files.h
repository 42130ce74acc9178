// File helpers: bounded reads, atomic writes, folder creation and listing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace core {

// Permission bits of a created file or folder (0600, 0755). Windows files take the folder's
// access rules instead.
using FileMode = unsigned int;

// A file-system path from a UTF-8 text and back: names are UTF-8 everywhere in the program, and
// the system's own form (UTF-16 on Windows) only at the system boundary.
std::filesystem::path pathOf(std::string_view utf8);
std::string utf8Of(const std::filesystem::path& path);

// A folder's entry in the system's own spelling: "<dir>/<name>", on Windows "<dir>\<name>"; no
// second separator after a folder that already ends in one ("C:\", "/"), and an empty folder
// leaves the name as it is. Paths the program shows are built so (Windows takes "/" as well,
// but a user writes "\").
std::string joinPath(std::string_view dir, std::string_view name);

// Standard output and error carry the bytes as written: on Windows they are otherwise text
// streams that write each "\n" as "\r\n". Called once at the start of a program.
void binaryStandardStreams();

// Reads a whole file. With maxBytes > 0, a larger file fails with "<path>: file too large".
// Errors have the shape "open <path>: no such file or directory"; errnoOf() tells the cause.
Result<std::string> readFile(const std::string& path, size_t maxBytes = 0);

// Which file a read saw, to tell later whether a name still holds it.
struct FileID {
  uint64_t dev = 0;  // the device (the volume's serial number on Windows)
  uint64_t ino = 0;  // the file on it (the file index on Windows)
  bool operator==(const FileID&) const = default;
};

// The identity of the file a name holds now (links followed); none when it cannot be read.
std::optional<FileID> fileIDOf(const std::string& path);

struct ReadOptions {
  // 0: no limit. A larger file fails with "<path>: file too large", unless `head` is set.
  size_t maxBytes = 0;
  // Read the first maxBytes and stop there; a larger file is no error.
  bool head = false;
  // Open without blocking (O_NONBLOCK), so that a named pipe put where a file was expected
  // cannot stall the reader: without a writer it reads as empty. (Windows has no such files.)
  bool nonBlocking = false;
  // Refuse anything but a regular file ("read <path>: invalid argument").
  bool regularOnly = false;
  // When set, receives the identity of the file that was read.
  FileID* id = nullptr;
};
Result<std::string> readFile(const std::string& path, const ReadOptions& opts);

// The errno behind an error made by this module (0 when unknown).
int errnoOf(const Error& e);

// Writes data to tmpPath (created or truncated with `mode`), fsyncs it, and renames it over path,
// so a reader sees either the old or the new content, never a part. With an empty tmpPath the
// temporary name is path + ".tmp". The temporary file is removed when a step fails.
Status writeFileAtomic(const std::string& path, std::string_view data, FileMode mode,
                       std::string tmpPath = {});

// Creates a file that must not exist yet, or whose name must not be a link (an existing regular
// file is replaced), with `mode`, and writes data to it. For writing below a folder that outside
// input names, where a planted link must not redirect the write.
Status writeFileNoFollow(const std::string& path, std::string_view data, FileMode mode);

// Creates a folder and its missing parents with `mode` (existing ones are left as they are).
Status makeDirs(const std::string& path, FileMode mode);

// A new file under a unique name "<dir>/<prefix>XXXXXX" (six letters and digits), created
// exclusively with mode 0600, for content that replaces another file once it is complete. The
// file stays when the object goes (see removeFile).
class UniqueFile {
 public:
  static Result<UniqueFile> create(const std::string& dir, const std::string& prefix);
  UniqueFile(UniqueFile&& o) noexcept;
  UniqueFile& operator=(UniqueFile&&) = delete;
  ~UniqueFile();

  Status write(std::string_view data);
  // Data and size on the disk.
  Status sync();
  Status setMode(FileMode mode);
  Status close();
  const std::string& path() const { return path_; }

 private:
  UniqueFile(std::string path, intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  std::string path_;
  intptr_t handle_ = -1;  // a descriptor, or a Windows HANDLE
};

// Makes the entries of a folder (a rename into it) durable where the system needs that asked.
void syncFolder(const std::string& dir);

// Renames from over to, replacing a file there ("rename <from> <to>: <cause>").
Status renameFile(const std::string& from, const std::string& to);
// Swaps what the two names hold, at once (Linux's renameat2 exchange). Where the system or the
// file system cannot, the error's errnoOf() is ENOSYS, EINVAL or EOPNOTSUPP.
Status exchangePaths(const std::string& a, const std::string& b);
// Removes a file or an empty folder; a name that is already gone is no error.
Status removeFile(const std::string& path);

enum class EntryType { Regular, Directory, Other, Unknown };

struct DirEntry {
  std::string name;
  // Links are followed; Unknown: the entry's status cannot be read (a dangling link, or it went
  // away while the folder was read).
  EntryType type = EntryType::Unknown;
  int64_t size = 0;
  int64_t mtimeNs = 0;  // modification time, nanoseconds since the epoch
};

// The entries of a folder except "." and "..", sorted by name, each with its status. With
// `want`, only the names it accepts are kept (and only those have their status read). Errors
// have the shape "open <dir>: …" or "readdirent <dir>: …".
Result<std::vector<DirEntry>> listDir(const std::string& dir,
                                      const std::function<bool(std::string_view)>& want = {});

}  // namespace core
