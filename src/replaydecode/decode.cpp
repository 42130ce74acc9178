#include "replaydecode/decode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "replaydecode/pipeline.h"

namespace replaydecode {

namespace {

// The whole file in one buffer, read straight into place (no second copy).
core::Result<std::string> readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return core::fail(
        core::wrapf(core::Error(core::errnoText(errno)), "replaydecode: open {}", path));
  struct stat st {};
  // One spare byte so that a file that does not grow is read without regrowing the buffer.
  size_t expect = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  std::string data(expect + 1 > 65536 ? expect + 1 : 65536, '\0');
  // The game may still be appending: read to the end, not just the size seen at open.
  size_t used = 0;
  while (true) {
    if (used == data.size()) data.resize(data.size() * 2);
    ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return core::fail(
          core::wrapf(core::Error(core::errnoText(err)), "replaydecode: read {}", path));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(used);
  return data;
}

}  // namespace

core::Result<Result> Decode(std::span<const uint8_t> buf, const Options& opts) {
  return decodeWith(buf, opts, networkRoute());
}

core::Result<Result> Decode(std::span<const uint8_t> buf, std::string_view path,
                            const Options& opts) {
  auto r = Decode(buf, opts);
  if (r) r->Doc.ReplayID = replayIDFromPath(path);
  return r;
}

core::Result<Result> DecodeFile(const std::string& path, const Options& opts) {
  auto data = readWhole(path);
  if (!data) return core::fail(data.error());
  return Decode(std::string_view(*data), path, opts);
}

}  // namespace replaydecode
