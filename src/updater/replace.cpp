/*
 * Swaps a program file on disk and starts the new one. Bytes go from create() through write() into
 * a hidden temporary file beside the target, and commit() renames that file into place; an object
 * destroyed before then deletes it. removeLeftoverStaging() finds files by the name pattern that
 * create() uses, so the two patterns must change together. selfExecutable() and selfArguments()
 * read /proc for the path and arguments that reexec() takes.
 */
#include "updater/replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "core/files.h"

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
  // mkostemp replaces the six X of ".<name>.update-XXXXXX" with letters and digits.
  const std::string prefix = fmt::format(".{}.update-", baseOf(target));
  std::error_code ec;
  int removed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dirOf(target), ec)) {
    std::string name = entry.path().filename().string();
    // For target "/opt/app" the prefix ".app.update-" has 12 characters, so a match has exactly
    // 18. The length test also keeps the iterator arithmetic below in range.
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    bool generated =
        std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                    [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
    std::error_code typeErr;
    // is_regular_file follows links, so a symlink to a regular file needs its own test.
    if (!generated || !entry.is_regular_file(typeErr) || entry.is_symlink(typeErr)) continue;
    if (std::filesystem::remove(entry.path(), typeErr)) ++removed;
  }
  return removed;
}

core::Result<StagedFile> StagedFile::create(const std::string& target) {
  // The name depends only on the target, never on anything the release says.
  std::string tmpl = fmt::format("{}/.{}.update-XXXXXX", dirOf(target), baseOf(target));
  // mkostemp writes the chosen name into its argument, which must therefore be writable and
  // NUL-terminated.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return core::fail(core::pathError("create", tmpl, errno));
  return StagedFile(target, std::string(buf.data()), fd);
}

StagedFile::StagedFile(StagedFile&& o) noexcept
    : target_(std::move(o.target_)),
      path_(std::move(o.path_)),
      fd_(o.fd_),
      committed_(o.committed_) {
  // A moved-from path_ has no guaranteed value, so it is committed_ that keeps the old object from
  // unlinking the file.
  o.fd_ = -1;
  o.committed_ = true;
}

StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !path_.empty()) ::unlink(path_.c_str());
}

core::Status StagedFile::write(std::string_view data) {
  // The kernel may accept only part of the data, so each pass resumes after the bytes it took.
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::pathError("write", path_, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

core::Result<std::string> StagedFile::readBack() const {
  return core::readFile(path_);
}

core::Status StagedFile::commit() {
  // The content must reach the disk before the rename, or a crash could leave the target's name on
  // an incomplete file.
  if (::fsync(fd_) != 0) return core::fail(core::pathError("sync", path_, errno));
  if (::fchmod(fd_, 0755) != 0) return core::fail(core::pathError("chmod", path_, errno));
  int rc = ::close(fd_);
  // Cleared even when close fails, so the destructor cannot close a descriptor number that has
  // since been reused.
  fd_ = -1;
  if (rc != 0) return core::fail(core::pathError("close", path_, errno));
  if (::rename(path_.c_str(), target_.c_str()) != 0)
    return core::failf("rename {} {}: {}", path_, target_, core::errnoText(errno));
  committed_ = true;
  // Make the rename itself durable.
  int dfd = ::open(dirOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

bool looksExecutable(std::string_view head) {
  // The literal is split because "E" is a hex digit and would otherwise be read as part of the
  // \x7f escape.
  return head.starts_with(
             "\x7f"
             "ELF") ||
         head.starts_with("#!");
}

core::Result<std::string> selfExecutable() {
  char buf[PATH_MAX];
  // readlink adds no terminating NUL, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return core::fail(core::pathError("readlink", "/proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

core::Result<std::vector<std::string>> selfArguments() {
  auto raw = core::readFile("/proc/self/cmdline");
  if (!raw) return core::fail(raw.error());
  std::vector<std::string> args;
  size_t start = 0;
  // Each argument ends in a NUL: "app\0-v\0" yields "app" and "-v", with no empty entry after the
  // last one. Empty arguments in between are kept.
  while (start < raw->size()) {
    size_t end = raw->find('\0', start);
    if (end == std::string::npos) end = raw->size();
    args.push_back(raw->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

core::Status reexec(const std::string& path, const std::vector<std::string>& args) {
  // The pointers refer into args and name, which must stay unchanged until execv has run.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  std::string name = path;
  if (argv.empty()) argv.push_back(name.data());
  argv.push_back(nullptr);
  ::execv(path.c_str(), argv.data());
  return core::fail(core::pathError("exec", path, errno));
}

}  // namespace updater
