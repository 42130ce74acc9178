// File helpers: bounded reads, atomic writes, folder creation and listing.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace core {

// Reads a whole file. With maxBytes > 0, a larger file fails with "<path>: file too large".
// Errors have the shape "open <path>: no such file or directory"; errnoOf() tells the cause.
Result<std::string> readFile(const std::string& path, size_t maxBytes = 0);

// Which file a read saw, to tell later whether a name still holds it.
struct FileID {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileID&) const = default;
};

struct ReadOptions {
  // 0: no limit. A larger file fails with "<path>: file too large", unless `head` is set.
  size_t maxBytes = 0;
  // Read the first maxBytes and stop there; a larger file is no error.
  bool head = false;
  // Open without blocking (O_NONBLOCK), so that a named pipe put where a file was expected
  // cannot stall the reader: without a writer it reads as empty.
  bool nonBlocking = false;
  // Refuse anything but a regular file ("read <path>: invalid argument").
  bool regularOnly = false;
  // When set, receives the identity of the file that was read.
  FileID* id = nullptr;
};
Result<std::string> readFile(const std::string& path, const ReadOptions& opts);

// The identity of the file a name holds now (links followed); nothing when it can't be read.
std::optional<FileID> fileIDOf(const std::string& path);

// The errno behind an error made by this module (0 when unknown).
int errnoOf(const Error& e);

// Writes data to tmpPath (created or truncated with `mode`), fsyncs it, and renames it over path,
// so a reader sees either the old or the new content, never a part. With an empty tmpPath the
// temporary name is path + ".tmp". The temporary file is removed when a step fails.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       std::string tmpPath = {});

// Creates a folder and its missing parents with `mode` (existing ones are left as they are).
Status makeDirs(const std::string& path, mode_t mode);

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
