/*
 * Makes file-system errors whose errno can be recovered after wrapping, and converts paths between
 * UTF-8 text and std::filesystem. sysError attaches a sentinel for the errno as cause, and errnoOf
 * looks for that same sentinel by identity, so both depend on errnoSentinel returning one shared
 * Error per value.
 */
#include "core/files.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

#include "core/files_sys.h"

namespace core {

namespace {
// errno values are kept next to the error's text through a sentinel per errno.
const Error& errnoSentinel(int err) {
  static std::mutex mu;
  static std::map<int, Error> sentinels;
  // The lock covers lookup and insertion. The returned reference outlives it because map
  // insertions do not move entries and nothing erases them.
  std::lock_guard lk(mu);
  auto it = sentinels.find(err);
  if (it == sentinels.end()) it = sentinels.emplace(err, Error(errnoText(err))).first;
  return it->second;
}

// std::filesystem reports system codes; their portable condition is the errno value.
int errnoOfCode(const std::error_code& ec) {
  // A system code with no portable equivalent becomes EIO.
  int v = ec.default_error_condition().value();
  return ec.default_error_condition().category() == std::generic_category() && v != 0 ? v : EIO;
}
}  // namespace

namespace files_detail {
Error sysError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, errnoText(err)), errnoSentinel(err));
}
Error sysError2(std::string_view op, std::string_view from, std::string_view to, int err) {
  return Error(fmt::format("{} {} {}: {}", op, from, to, errnoText(err)), errnoSentinel(err));
}
}  // namespace files_detail

int errnoOf(const Error& e) {
  // An errno missing from this list yields 0 even when sysError attached its sentinel.
  for (int candidate : {ENOENT, EACCES, EPERM, ENOTDIR, EISDIR, EEXIST, ENOSPC, EROFS, EIO,
                        ENAMETOOLONG, ELOOP, EXDEV, ENOTEMPTY, EINVAL, ENOSYS, EOPNOTSUPP}) {
    if (e.is(errnoSentinel(candidate))) return candidate;
  }
  return 0;
}

std::filesystem::path pathOf(std::string_view utf8) {
  // The char8_t string makes path read the bytes as UTF-8 on every platform.
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string utf8Of(const std::filesystem::path& path) {
  std::u8string s = path.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
#ifdef _WIN32
  // An empty dir gets no separator, so the name stays relative; "a/" and "b" give "a/b".
  if (!out.empty() && out.back() != '/' && out.back() != '\\') out.push_back('\\');
#else
  if (!out.empty() && out.back() != '/') out.push_back('/');
#endif
  out.append(name);
  return out;
}

Result<std::string> readFile(const std::string& path, size_t maxBytes) {
  return readFile(path, ReadOptions{.maxBytes = maxBytes});
}

Status removeFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(pathOf(path), ec);
  // A file that is already gone counts as removed.
  if (ec && errnoOfCode(ec) != ENOENT)
    return fail(files_detail::sysError("remove", path, errnoOfCode(ec)));
  return {};
}

}  // namespace core
