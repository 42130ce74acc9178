// A stand-in decompressor library exporting OodleLZ_Decompress that decompresses nothing: it
// answers from a folder of precomputed outputs (LOOKUP_OODLE_DIR), one file per input named by
// the SHA-256 of the compressed bytes ("<hex>.bin"), and fails (returns 0) for an input it does
// not know or whose expected size differs from the stored output's.
//
// Each output file is mapped into memory the first time it is asked for and stays mapped for
// the life of the process: the real decompressor reads no files, and file calls are slow under
// some systems' emulation, which would otherwise dominate what a benchmark of the decoder
// measures. Mapping (rather than copying into the heap) keeps the stand-in's memory out of the
// allocator the decoder is measured with. The input is still hashed on every call, so an unknown
// input is refused exactly as before.
#include <openssl/sha.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// The whole contents of a file, mapped read-only and never unmapped; false when it cannot be
// opened or mapped.
bool mapWhole(const std::string& path, std::string_view& out) {
#ifdef _WIN32
  HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size{};
  bool ok = GetFileSizeEx(f, &size) != 0;
  if (ok && size.QuadPart > 0) {
    HANDLE m = CreateFileMappingA(f, nullptr, PAGE_READONLY, 0, 0, nullptr);
    void* at = m != nullptr ? MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0) : nullptr;
    if (m != nullptr) CloseHandle(m);  // the view keeps the mapping
    ok = at != nullptr;
    if (ok) out = {static_cast<const char*>(at), size_t(size.QuadPart)};
  } else {
    out = {};
  }
  CloseHandle(f);
  return ok;
#else
  const int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0) return false;
  struct stat st {};
  bool ok = ::fstat(f, &st) == 0;
  if (ok && st.st_size > 0) {
    void* at = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, f, 0);
    ok = at != MAP_FAILED;
    if (ok) out = {static_cast<const char*>(at), size_t(st.st_size)};
  } else {
    out = {};
  }
  ::close(f);
  return ok;
#endif
}

struct Answers {
  std::mutex lock;
  std::map<std::string, std::string_view> byPath;  // every file mapped so far
};

Answers& answers() {
  static Answers a;
  return a;
}

}  // namespace

extern "C"
#ifdef _WIN32
    __declspec(dllexport)
#else
    __attribute__((visibility("default")))
#endif
        intptr_t
    OodleLZ_Decompress(const void* comp, intptr_t compLen, void* raw, intptr_t rawLen, int, int,
                       int, void*, intptr_t, void*, void*, void*, intptr_t, int) {
  const char* dir = std::getenv("LOOKUP_OODLE_DIR");
  if (dir == nullptr || compLen <= 0 || rawLen <= 0) return 0;
  unsigned char h[SHA256_DIGEST_LENGTH];
  SHA256(static_cast<const unsigned char*>(comp), size_t(compLen), h);
  std::string path = std::string(dir) + "/";
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : h) {
    path += kHex[b >> 4];
    path += kHex[b & 15];
  }
  path += ".bin";

  Answers& a = answers();
  std::lock_guard hold(a.lock);
  auto it = a.byPath.find(path);
  if (it == a.byPath.end()) {
    std::string_view contents;
    // A missing file is not remembered: it may appear later.
    if (!mapWhole(path, contents)) return 0;
    it = a.byPath.emplace(path, contents).first;
  }
  const std::string_view out = it->second;
  if (out.size() != size_t(rawLen)) return 0;
  std::memcpy(raw, out.data(), out.size());
  return rawLen;
}
