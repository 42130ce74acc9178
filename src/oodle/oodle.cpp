#include "oodle/oodle.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/files.h"
#include "core/sharedlib.h"

namespace oodle {

const core::Error& ErrNoOodle() {
  static const core::Error e = core::sentinel("oodle decompressor unavailable");
  return e;
}

namespace {

constexpr const char* kSymbolName = "OodleLZ_Decompress";

// "oodle decompressor unavailable: <what failed>", recognisable as ErrNoOodle.
core::Error unavailable(const std::string& what) {
  return core::Error(ErrNoOodle().text() + ": " + what, ErrNoOodle());
}

// Names what kind of file sits at path when it cannot be a shared library for this platform;
// empty when it may be one (the system's loader then has the last word).
core::Result<std::string> sniff(const std::string& path) {
#ifdef _WIN32
  FILE* f = _wfopen(core::pathOf(path).c_str(), L"rb");
#else
  FILE* f = std::fopen(path.c_str(), "rb");
#endif
  if (f == nullptr) return core::fail(core::pathError("open", path, errno));
  unsigned char magic[4] = {0, 0, 0, 0};
  size_t n = std::fread(magic, 1, sizeof magic, f);
  std::fclose(f);
  const bool dll = n >= 2 && magic[0] == 'M' && magic[1] == 'Z';
  const bool elf = n >= 4 && std::memcmp(magic,
                                         "\x7f"
                                         "ELF",
                                         4) == 0;
#ifdef _WIN32
  if (elf) return "a Linux shared library, not a Windows DLL";
  if (!dll) return "not a shared library";
#else
  if (dll) return "a Windows DLL, not a Linux shared library";
  if (!elf) return "not a shared library";
#endif
  return std::string();
}

}  // namespace

core::Result<Decompressor> load(const std::string& path) {
  // An empty name would make the loader return the program itself.
  if (path.empty()) return core::fail(unavailable("no library path given"));
  auto kind = sniff(path);
  if (!kind) return core::fail(unavailable(kind.error().text()));
  if (!kind->empty()) return core::fail(unavailable(core::quotePath(path) + " is " + *kind));
  // The file just checked is the one loaded (a bare name is not searched for elsewhere).
  auto lib = core::SharedLibrary::open(path);
  if (!lib)
    return core::fail(unavailable("load " + core::quotePath(path) + ": " + lib.error().text()));
  void* sym = lib->symbol(kSymbolName);
  if (sym == nullptr) {
    return core::fail(unavailable(core::quotePath(path) + " does not export " + kSymbolName));
  }
  Decompressor d;
  d.lib_ = std::move(*lib);
  d.fn_ = reinterpret_cast<DecompressFn>(sym);
  d.path_ = path;
  return d;
}

core::Status Decompressor::decompressInto(std::span<const uint8_t> comp,
                                          std::span<uint8_t> raw) const {
  if (fn_ == nullptr) return core::fail(unavailable("no library loaded"));
  if (comp.empty() || raw.empty()) return core::fail("oodle: nothing to decompress");
  intptr_t got = fn_(comp.data(), intptr_t(comp.size()), raw.data(), intptr_t(raw.size()),
                     /*fuzzSafe=*/1, /*checkCRC=*/0, /*verbosity=*/0, nullptr, 0, nullptr, nullptr,
                     nullptr, 0, /*threadPhase=*/3);
  if (got != intptr_t(raw.size())) {
    return core::failf("oodle: decompressing {} bytes gave {} bytes, want {}", comp.size(),
                       int64_t(got), raw.size());
  }
  return {};
}

core::Result<std::vector<uint8_t>> Decompressor::decompress(std::span<const uint8_t> comp,
                                                            int64_t rawSize) const {
  if (rawSize <= 0 || rawSize > kMaxRawSize) {
    return core::failf("oodle: decompressed size {} out of range", rawSize);
  }
  std::vector<uint8_t> raw(static_cast<size_t>(rawSize));
  if (auto st = decompressInto(comp, raw); !st) return core::fail(st.error());
  return raw;
}

}  // namespace oodle
