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

std::string folderOf(const std::string& path) {
  auto parent = core::pathOf(path).parent_path();
  return parent.empty() ? std::string(".") : core::utf8Of(parent);
}

std::string nameOf(const std::string& path) {
  return core::utf8Of(core::pathOf(path).filename());
}

// Names depend only on the target, never on anything a release says: ".<name>.update-" for the
// download, ".<name>.old-" for the program set aside on Windows, each with six letters and digits.
std::string stagingPrefix(const std::string& target) {
  return fmt::format(".{}.update-", nameOf(target));
}
std::string asidePrefix(const std::string& target) {
  return fmt::format(".{}.old-", nameOf(target));
}

bool generatedName(std::string_view name, std::string_view prefix) {
  return name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
         std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// Puts the complete, closed staging file at target.
core::Status placeExecutable(const std::string& staged, const std::string& target) {
#ifdef _WIN32
  // A running program's file can be neither replaced nor removed, only renamed. It goes aside
  // (over a placeholder that reserves a unique name), the new one takes its name, and when that
  // fails it comes back, so that a working program is always at the target's name. The copy set
  // aside is removed at the next start, once this program no longer runs.
  std::string aside;
  {
    auto placeholder = core::UniqueFile::create(folderOf(target), asidePrefix(target));
    if (!placeholder) return core::fail(placeholder.error());
    aside = placeholder->path();
  }
  if (auto s = core::renameFile(target, aside); !s) {
    (void)core::removeFile(aside);
    return s;
  }
  if (auto s = core::renameFile(staged, target); !s) {
    if (auto back = core::renameFile(aside, target); !back)
      return core::fail(core::Error(fmt::format("{}; the previous program stays at {} ({})",
                                                s.error().text(), aside, back.error().text()),
                                    s.error()));
    return s;
  }
  return {};
#else
  if (auto s = core::renameFile(staged, target); !s) return s;
  // Make the rename itself durable.
  core::syncFolder(folderOf(target));
  return {};
#endif
}

}  // namespace

int removeLeftoverStaging(const std::string& target) {
  const std::string prefixes[] = {stagingPrefix(target), asidePrefix(target)};
  std::error_code ec;
  int removed = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(core::pathOf(folderOf(target)), ec)) {
    std::string name = core::utf8Of(entry.path().filename());
    if (std::none_of(std::begin(prefixes), std::end(prefixes),
                     [&](const std::string& p) { return generatedName(name, p); }))
      continue;
    std::error_code typeErr;
    if (!entry.is_regular_file(typeErr) || entry.is_symlink(typeErr)) continue;
    // A program set aside that still runs cannot be removed yet: the next start tries again.
    if (std::filesystem::remove(entry.path(), typeErr)) ++removed;
  }
  return removed;
}

core::Result<StagedFile> StagedFile::create(const std::string& target) {
  auto file = core::UniqueFile::create(folderOf(target), stagingPrefix(target));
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
  if (auto s = placeExecutable(path_, target_); !s) return s;
  committed_ = true;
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
