# The libraries of the Windows build: static archives cross-built by scripts/windows-deps.sh
# (QORV_WINDOWS_DEPS), the MinGW zlib, and the host's header-only Boost and nlohmann json linked
# into that prefix. Static archives do not name what they need themselves; it is added here.

add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX
                        WIN32_LEAN_AND_MEAN CURL_STATICLIB)

find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
set(OPENSSL_USE_STATIC_LIBS ON)
find_package(OpenSSL REQUIRED)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES
  ws2_32 crypt32 bcrypt advapi32 user32 Threads::Threads)
find_package(CURL REQUIRED)
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES
  OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB ws2_32 crypt32 bcrypt advapi32)
find_package(fmt REQUIRED)

find_path(QORV_NLOHMANN_INCLUDE nlohmann/json.hpp REQUIRED)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json INTERFACE ${QORV_NLOHMANN_INCLUDE})

set(Boost_NO_BOOST_CMAKE ON)
find_package(Boost 1.74 REQUIRED)
set_property(TARGET Boost::headers APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 mswsock)

find_package(PkgConfig REQUIRED)
pkg_check_modules(SPNG REQUIRED IMPORTED_TARGET spng)
set_property(TARGET PkgConfig::SPNG APPEND PROPERTY INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
set_property(TARGET PkgConfig::LIBZIP APPEND PROPERTY INTERFACE_LINK_LIBRARIES ZLIB::ZLIB advapi32)
# pkg-config's "-lz" is found as MinGW's import library of zlib1.dll; the static archive takes
# its place (right after the library that needs it), so that no program needs that DLL.
foreach(target PkgConfig::SPNG PkgConfig::LIBZIP)
  get_target_property(libs ${target} INTERFACE_LINK_LIBRARIES)
  list(TRANSFORM libs REPLACE "^.*libz\\.dll\\.a$" "${ZLIB_LIBRARY}")
  set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${libs})
endforeach()

if(QORV_TESTS)
  find_package(GTest REQUIRED)
  enable_testing()
  include(GoogleTest)
endif()

# The components that build for Windows; the rest are bound to the Linux desktop (GTK, WebKit,
# PulseAudio, AppIndicator) and get their Windows counterparts in src/platform/win32/.
set(QORV_WINDOWS_DIRS
  src/core src/config src/wire src/replay src/netstream src/oodle src/fortnite src/replaydecode
  src/serverapi src/version src/outbox src/updater src/extsync src/wsclient src/tracker
  src/scribe src/screenmask src/obsclient src/calibration src/companion src/frontend
  src/platform
  tools/replay tools/standin tools/sttserver tools/devserver
  tests/support tests/obs tests/replaywriter tests/netwriter tests/fakeoodle tests/trust
  tests/updater tests/windows)
# Suites of those components that do not run under Wine (none at the moment). The others run
# there with their Linux-only cases (shell scripts, the Linux folders' rules, links, named pipes
# and file modes in their fixtures) skipped or left out.
set(QORV_LINUX_ONLY_TESTS)

# GCC 12 reports impossible sizes and uninitialised members inside libstdc++'s own string and
# vector code once it inlines it at -O2 and above (false positives, fixed in later releases).
add_compile_options($<$<NOT:$<CONFIG:Debug>>:-Wno-array-bounds>
                    $<$<NOT:$<CONFIG:Debug>>:-Wno-restrict>
                    $<$<NOT:$<CONFIG:Debug>>:-Wno-maybe-uninitialized>)
