#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "platform/desktop_module.h"

// The module's bytes, built in at link time.
asm(".section .rodata.qorv_desktop_module,\"a\"\n"
    ".balign 64\n"
    ".global qorv_desktop_module_start\n"
    ".hidden qorv_desktop_module_start\n"
    "qorv_desktop_module_start:\n"
    ".incbin \"" QORV_DESKTOP_MODULE
    "\"\n"
    ".global qorv_desktop_module_end\n"
    ".hidden qorv_desktop_module_end\n"
    "qorv_desktop_module_end:\n"
    ".previous\n");
extern "C" const char qorv_desktop_module_start[];
extern "C" const char qorv_desktop_module_end[];

namespace platform {

namespace {

core::Result<const DesktopApi*> load() {
  int fd = memfd_create("qorv-companion-desktop", MFD_CLOEXEC);
  if (fd < 0) return core::failf("desktop shell: memfd: {}", core::errnoText(errno));
  const char* p = qorv_desktop_module_start;
  size_t left = static_cast<size_t>(qorv_desktop_module_end - qorv_desktop_module_start);
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      return core::failf("desktop shell: write module: {}", core::errnoText(e));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  std::string path = fmt::format("/proc/self/fd/{}", fd);
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);  // the mapping stays
  if (handle == nullptr) {
    const char* why = dlerror();
    return core::failf("desktop shell: load module: {}", why != nullptr ? why : "unknown error");
  }
  auto entry = reinterpret_cast<const DesktopApi* (*)()>(dlsym(handle, "qorv_desktop_api"));
  if (entry == nullptr) return core::fail("desktop shell: module has no entry point");
  return entry();
}

}  // namespace

core::Result<const DesktopApi*> loadDesktop() {
  static std::once_flag once;
  static core::Result<const DesktopApi*> api = core::fail("desktop shell: not loaded");
  std::call_once(once, [] { api = load(); });
  return api;
}

}  // namespace platform
