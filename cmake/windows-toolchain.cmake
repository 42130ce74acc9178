# Cross-building for Windows x86-64 with Debian's MinGW-w64 (`make windows`).
#
# The -posix compilers: the default win32 thread model has no std::mutex, std::condition_variable
# or a complete std::future. Everything links statically, so an executable imports only the
# system's DLLs. QORV_WINDOWS_DEPS names the prefix of the libraries cross-built by
# scripts/windows-deps.sh; tests run under wine64 (cmake/wine-run.sh gives each run its own prefix).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(qorv_mingw x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${qorv_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${qorv_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${qorv_mingw}-windres)
set(CMAKE_AR ${qorv_mingw}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${qorv_mingw}-gcc-ranlib-posix CACHE FILEPATH "")

# try_compile projects see the toolchain file again; pass the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QORV_WINDOWS_DEPS)
if(NOT QORV_WINDOWS_DEPS AND DEFINED ENV{QORV_WINDOWS_DEPS})
  set(QORV_WINDOWS_DEPS $ENV{QORV_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${qorv_mingw} ${QORV_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The static zlib: MinGW's also ships an import library for its DLL.
set(ZLIB_LIBRARY /usr/${qorv_mingw}/lib/libz.a CACHE FILEPATH "")
set(ZLIB_INCLUDE_DIR /usr/${qorv_mingw}/include CACHE PATH "")

# GCC 12's libstdc++.a defines std::type_info::operator== out of line, which C++23 code also
# emits inline: the duplicates are the same function.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--allow-multiple-definition")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -Wl,--allow-multiple-definition")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -Wl,--allow-multiple-definition")

# pkg-config sees only the cross-built prefix, never the host's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "${QORV_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
