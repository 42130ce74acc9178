#include "replaydecode/decode.h"

#include "core/files.h"
#include "replaydecode/pipeline.h"

namespace replaydecode {

core::Result<DecodeResult> Decode(std::span<const uint8_t> buf, const Options& opts) {
  return decodeWith(buf, opts, networkRoute());
}

core::Result<DecodeResult> Decode(std::span<const uint8_t> buf, std::string_view path,
                                  const Options& opts) {
  auto r = Decode(buf, opts);
  if (r) r->Doc.ReplayID = replayIDFromPath(path);
  return r;
}

core::Result<DecodeResult> DecodeFile(const std::string& path, const Options& opts) {
  // Read-only, without locks: the game may still hold the file. The error already reads
  // "open <path>: …" or "read <path>: …".
  auto data = core::readFile(path);
  if (!data) return core::fail(core::wrapf(data.error(), "replaydecode"));
  return Decode(std::string_view(*data), path, opts);
}

}  // namespace replaydecode
