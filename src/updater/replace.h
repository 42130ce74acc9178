// Replacing the running executable: a staging file beside it, an atomic rename over it (on
// Windows, where a running program's file cannot be replaced, the old one is renamed aside
// first), and a re-exec of the new program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/files.h"

namespace updater {

// A new executable being written next to the one it replaces, under a unique hidden name. It is
// removed unless commit() succeeds.
class StagedFile {
 public:
  // Creates the staging file in the folder of `target` (mode 0600 until committed).
  static core::Result<StagedFile> create(const std::string& target);
  StagedFile(StagedFile&& o) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();

  core::Status write(std::string_view data);
  // The whole content written so far (read back from the file).
  core::Result<std::string> readBack() const;
  // fsync, mode 0755, rename over the target, then fsync of the folder. On Windows the target
  // is first renamed aside (".<name>.old-XXXXXX", removed at the next start) and renamed back
  // when the new file cannot take its name. On failure the target is the program it was.
  core::Status commit();

  const std::string& path() const { return path_; }

 private:
  StagedFile(std::string target, core::UniqueFile file)
      : target_(std::move(target)), path_(file.path()), file_(std::move(file)) {}
  std::string target_;
  std::string path_;
  core::UniqueFile file_;
  bool committed_ = false;
};

// Removes what an earlier update left beside `target`: staging files of a crashed or killed
// download and the program a Windows update set aside. Only regular files named as StagedFile
// names them for this target; one that cannot be removed yet (the old program still runs) is
// left for the next call. Returns how many went.
int removeLeftoverStaging(const std::string& target);

// True when the bytes start like a program this system can execute (Linux: an ELF image or a
// "#!" script; Windows: a PE image).
bool looksExecutable(std::string_view head);

// The running executable's absolute path.
core::Result<std::string> selfExecutable();
// The running process's arguments, the program name first.
core::Result<std::vector<std::string>> selfArguments();

// Replaces the process image with `path`, run with `args` (args[0] is the program name).
// Returns only on failure.
core::Status reexec(const std::string& path, const std::vector<std::string>& args);

}  // namespace updater
