// Loader of the vendor's network decompressor: a shared library exporting OodleLZ_Decompress,
// opened from a path the user configured.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/sharedlib.h"

namespace oodle {

// "oodle decompressor unavailable": wrapped by every failure to load a decompressor.
const core::Error& ErrNoOodle();

// Decompressed sizes above this are refused before anything is allocated (a replay's chunks
// are a few megabytes; the size comes from the file).
inline constexpr int64_t kMaxRawSize = int64_t(256) << 20;

using DecompressFn = intptr_t (*)(const void* comp, intptr_t compLen, void* raw, intptr_t rawLen,
                                  int fuzzSafe, int checkCRC, int verbosity, void* decBufBase,
                                  intptr_t decBufSize, void* callback, void* callbackUserData,
                                  void* decoderMemory, intptr_t decoderMemorySize, int threadPhase);

class Decompressor {
 public:
  // Decompresses comp into exactly rawSize bytes; any other outcome is an error.
  core::Result<std::vector<uint8_t>> decompress(std::span<const uint8_t> comp,
                                                int64_t rawSize) const;
  // The same into a caller's buffer of exactly the expected size.
  core::Status decompressInto(std::span<const uint8_t> comp, std::span<uint8_t> raw) const;
  const std::string& path() const { return path_; }

 private:
  friend core::Result<Decompressor> load(const std::string& path);
  core::SharedLibrary lib_;  // closed with the last copy
  DecompressFn fn_ = nullptr;
  std::string path_;
};

// Opens the library at path and resolves OodleLZ_Decompress. Missing files, files that are not a
// shared library for this platform (a Windows DLL, for instance) and libraries without the
// function fail with an error wrapping ErrNoOodle that says what failed.
core::Result<Decompressor> load(const std::string& path);

}  // namespace oodle
