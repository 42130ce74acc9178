#include "updater/replace.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "core/files.h"
#include "core/process.h"

namespace updater {

namespace {

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int removeLeftoverStaging(const std::string& target) {
  // The staging name is ".<name>.update-" and six letters and digits.
  const std::string prefix = fmt::format(".{}.update-", baseOf(target));
  std::error_code ec;
  int removed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(core::pathOf(dirOf(target)), ec)) {
    std::string name = core::utf8Of(entry.path().filename());
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    bool generated =
        std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                    [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
    std::error_code typeErr;
    if (!generated || !entry.is_regular_file(typeErr) || entry.is_symlink(typeErr)) continue;
    if (std::filesystem::remove(entry.path(), typeErr)) ++removed;
  }
  return removed;
}

core::Result<StagedFile> StagedFile::create(const std::string& target) {
  // The name depends only on the target, never on anything the release says.
  auto file = core::UniqueFile::create(dirOf(target), fmt::format(".{}.update-", baseOf(target)));
  if (!file) return core::fail(file.error());
  return StagedFile(target, std::move(*file));
}

StagedFile::StagedFile(StagedFile&& o) noexcept
    : target_(std::move(o.target_)),
      path_(std::move(o.path_)),
      file_(std::move(o.file_)),
      committed_(o.committed_) {
  o.committed_ = true;
}

StagedFile::~StagedFile() {
  if (!committed_ && !path_.empty()) {
    (void)file_.close();
    (void)core::removeFile(path_);
  }
}

core::Status StagedFile::write(std::string_view data) {
  return file_.write(data);
}

core::Result<std::string> StagedFile::readBack() const {
  return core::readFile(path_);
}

core::Status StagedFile::commit() {
  if (auto s = file_.sync(); !s) return s;
  if (auto s = file_.setMode(0755); !s) return s;
  if (auto s = file_.close(); !s) return s;
  if (auto s = core::renameFile(path_, target_); !s) return s;
  committed_ = true;
  // Make the rename itself durable.
  core::syncFolder(dirOf(target_));
  return {};
}

bool looksExecutable(std::string_view head) {
#ifdef _WIN32
  return head.starts_with("MZ");
#else
  return head.starts_with(
             "\x7f"
             "ELF") ||
         head.starts_with("#!");
#endif
}

core::Result<std::string> selfExecutable() {
  return core::executablePath();
}

core::Result<std::vector<std::string>> selfArguments() {
  return core::processArguments();
}

core::Status reexec(const std::string& path, const std::vector<std::string>& args) {
  return core::replaceProcess(path, args);
}

}  // namespace updater
