/*
 * Carries the two desktop modules as bytes inside the executable and loads each on first request.
 * The bytes are copied into a memory file, opened with dlopen, and the module's entry point is
 * called for its table of functions; loadOnce() keeps that table, or the error, for later callers.
 * runWindowProcess() is the window process's start: it checks the socket descriptor it was given,
 * loads the window module and hands control to it, or reports over the socket why it could not.
 */
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/channel.h"
#include "platform/desktop_module.h"

// The modules' bytes, built in at link time.
#define QORV_EMBED(name, file)          \
  asm(".section .rodata." #name         \
      ",\"a\"\n"                        \
      ".balign 64\n"                    \
      ".global " #name                  \
      "_start\n"                        \
      ".hidden " #name "_start\n" #name \
      "_start:\n"                       \
      ".incbin \"" file                 \
      "\"\n"                            \
      ".global " #name                  \
      "_end\n"                          \
      ".hidden " #name "_end\n" #name   \
      "_end:\n"                         \
      ".previous\n");                   \
  extern "C" const char name##_start[]; \
  extern "C" const char name##_end[];

// The start and end labels enclose the file's bytes, so their difference is the module's size.
QORV_EMBED(qorv_desktop_module, QORV_DESKTOP_MODULE)
QORV_EMBED(qorv_window_module, QORV_WINDOW_MODULE)

namespace platform {

namespace {

// Loads a module from its bytes through a memory file, so that nothing is written to disk and
// the module always matches the executable that carries it.
core::Result<void*> loadModule(std::string_view name, const char* start, const char* end,
                               const char* entryPoint) {
  std::string memName = fmt::format("qorv-companion-{}", name);
  // Close-on-exec keeps the descriptor out of programs this process may start while the module is
  // loading.
  int fd = memfd_create(memName.c_str(), MFD_CLOEXEC);
  if (fd < 0) return core::failf("{} module: memfd: {}", name, core::errnoText(errno));
  const char* p = start;
  size_t left = static_cast<size_t>(end - start);
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close() may change errno.
      int e = errno;
      ::close(fd);
      return core::failf("{} module: write: {}", name, core::errnoText(e));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // dlopen takes a path, and this one names the open memory file, so it must be used before the
  // descriptor is closed.
  std::string path = fmt::format("/proc/self/fd/{}", fd);
  // RTLD_NOW resolves the module's functions here, so a missing one is reported as a load error
  // instead of ending the process at its first call. RTLD_LOCAL keeps its symbols from libraries
  // loaded later.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);  // the mapping stays
  if (handle == nullptr) {
    const char* why = dlerror();
    return core::failf("{} module: load: {}", name, why != nullptr ? why : "unknown error");
  }
  void* entry = dlsym(handle, entryPoint);
  if (entry == nullptr) return core::failf("{} module: no entry point {}", name, entryPoint);
  return entry;
}

// The statics exist once per Api type, so the two modules load independently. Concurrent first
// callers wait for the one doing the load. A failure is kept as well: later calls return the same
// error without trying again.
template <class Api>
core::Result<const Api*> loadOnce(std::string_view name, const char* start, const char* end,
                                  const char* entryPoint) {
  static std::once_flag once;
  static core::Result<const Api*> api = core::fail("not loaded");
  std::call_once(once, [&] {
    auto entry = loadModule(name, start, end, entryPoint);
    if (!entry) {
      api = core::fail(entry.error());
      return;
    }
    // The entry point takes no arguments and returns the module's function table; the cast must
    // match the extern "C" declarations in the header.
    api = reinterpret_cast<const Api* (*)()>(*entry)();
  });
  return api;
}

}  // namespace

core::Result<const DesktopApi*> loadDesktop() {
  return loadOnce<DesktopApi>("desktop shell", qorv_desktop_module_start, qorv_desktop_module_end,
                              "qorv_desktop_api");
}

core::Result<const WindowApi*> loadWindow() {
  return loadOnce<WindowApi>("window", qorv_window_module_start, qorv_window_module_end,
                             "qorv_window_api");
}

int runWindowProcess(int argc, char** argv) {
  // Only the desktop shell starts this, with its end of a socket pair as the one argument.
  int fd = -1;
  // The arguments are the program, the option and the descriptor; any other count leaves arg empty
  // and is refused below.
  std::string_view arg = argc == 3 ? argv[2] : "";
  auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), fd);
  struct stat st {};
  // The whole argument must be a number: "7x" parses as 7 but stops before the x, so it is
  // refused. The descriptor must also be an open socket, since both writeFrame() and the module's
  // run() talk over it.
  if (arg.empty() || ec != std::errc() || end != arg.data() + arg.size() || fd < 0 ||
      ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    std::fprintf(stderr, "qorv-companion: %s is started by the companion itself\n",
                 kWindowProcessOption);
    return 2;
  }
  auto api = loadWindow();
  if (!api) {
    // Said to the companion, whose log the user sees (WebKit's libraries may be missing).
    std::fprintf(stderr, "qorv-companion: %s\n", api.error().text().c_str());
    (void)writeFrame(
        fd, {{"log", "warn"}, {"msg", "window"}, {"attrs", {{"err", api.error().text()}}}});
    // Status 1 means the module did not load, 2 a wrong start; otherwise the status is what run()
    // returns.
    return 1;
  }
  return (*api)->run(fd);
}

}  // namespace platform
