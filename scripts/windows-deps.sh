#!/usr/bin/env bash
# Cross-builds for Windows the libraries Debian packages only for Linux, from Debian's own source
# packages, as static libraries, into a cache outside any build tree:
#   ${XDG_CACHE_HOME:-$HOME/.cache}/qorv-companion/windows-deps/<key>
# where <key> digests the pinned versions, this script and the compiler, so a machine builds them
# once. Prints the prefix on standard output (progress goes to standard error).
# Header-only libraries (Boost, nlohmann json) are the host's own, linked into the prefix's include
# folder; zlib is Debian's MinGW build (libz-mingw-w64-dev).
set -euo pipefail

# Source package, its pinned version, and the Linux package of the same source (scripts/deps.sh).
pins=(
  "openssl 3.0.20-1~deb12u2 libssl-dev"
  "curl 7.88.1-10+deb12u15 libcurl4-openssl-dev"
  "libzip 1.7.3-1 libzip-dev"
  "libspng 0.7.3-3 libspng-dev"
  "fmtlib 9.1.0+ds1-2 libfmt-dev"
)
# GoogleTest is built from the sources Debian installs with it.
gtest_src=/usr/src/googletest

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
toolchain=$repo/cmake/windows-toolchain.cmake
mingw=x86_64-w64-mingw32
jobs=${JOBS:-4}

say() { echo "windows-deps: $*" >&2; }
die() { say "$*"; exit 1; }

for tool in $mingw-gcc-posix $mingw-g++-posix $mingw-windres cmake make dpkg-source apt-get; do
  command -v "$tool" >/dev/null || die "missing $tool (run scripts/deps.sh, or make deps)"
done
[ -f /usr/$mingw/lib/libz.a ] || die "missing the MinGW zlib (libz-mingw-w64-dev)"
[ -d $gtest_src ] || die "missing $gtest_src (googletest)"

gtest_version=$(dpkg-query -W -f='${Version}' googletest 2>/dev/null || echo unknown)
key=$( {
  printf '%s\n' "${pins[@]}" "googletest $gtest_version"
  cat "${BASH_SOURCE[0]}"
  $mingw-gcc-posix --version | head -1
  dpkg-query -W -f='${Version}\n' mingw-w64-x86-64-dev 2>/dev/null || true
} | sha256sum | cut -c1-16)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/qorv-companion/windows-deps
prefix=$cache/$key

if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

# Only one build per key at a time; a second caller waits and then finds it complete.
mkdir -p "$cache"
exec 8>"$cache/$key.lock"
flock 8
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

# apt-get source needs a deb-src entry; add one for the mirrors the machine already uses.
ensure_deb_src() {
  local known
  known=$(apt-cache showsrc openssl 2>/dev/null || true)
  if grep -q '^Package:' <<<"$known"; then
    return
  fi
  local sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  local src=/etc/apt/sources.list.d/debian.sources
  [ -f $src ] || die "no deb-src entry and no $src to derive one from; add deb-src lines for your mirror"
  say "adding deb-src entries for the mirrors of $src"
  sed -n '/^Types:/s/.*/Types: deb-src/;p' $src | grep -v '^#' |
    $sudo tee /etc/apt/sources.list.d/qorv-deb-src.sources >/dev/null
  $sudo apt-get update -qq
}
ensure_deb_src

work=$(mktemp -d "$cache/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
rm -rf "$prefix"
mkdir -p "$prefix/include" "$prefix/lib/pkgconfig"

# Fetches NAME=VERSION and unpacks it with dpkg-source, which checks every file against the
# checksums of the .dsc (apt has checked the .dsc against the signed index). Prints the folder.
fetch() {
  local name=$1 version=$2
  local dir=$work/src-$name
  mkdir -p "$dir"
  (cd "$dir" && apt-get source --download-only -qq "$name=$version" >&2) ||
    die "apt-get source $name=$version failed (is that version still on the mirror? update the pin)"
  local dsc
  dsc=$(ls "$dir"/*.dsc)
  (cd "$dir" && dpkg-source -x "$dsc" tree >&2) || die "unpacking $dsc failed"
  echo "$dir/tree"
}

export CC=$mingw-gcc-posix CXX=$mingw-g++-posix AR=$mingw-gcc-ar-posix RANLIB=$mingw-gcc-ranlib-posix
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH=
cmake_build() {
  local src=$1
  shift
  cmake -S "$src" -B "$src/build-windows" -G "Unix Makefiles" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DQORV_WINDOWS_DEPS="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    "$@" >&2
  cmake --build "$src/build-windows" -j "$jobs" >&2
  cmake --install "$src/build-windows" >&2
}

for pin in "${pins[@]}"; do
  read -r name version linux <<<"$pin"
  installed=$(dpkg-query -W -f='${source:Version}' "$linux" 2>/dev/null || true)
  if [ -n "$installed" ] && [ "${installed%%-*}" != "${version%%-*}" ]; then
    say "note: $name $version for Windows, $installed for Linux ($linux)"
  fi
  start=$SECONDS
  say "$name $version"
  src=$(fetch "$name" "$version")
  case $name in
  openssl)
    # CC is joined to the prefix: x86_64-w64-mingw32-gcc-posix.
    (cd "$src" && CC=gcc-posix AR=ar RANLIB=ranlib ./Configure mingw64 \
      --cross-compile-prefix=$mingw- --prefix="$prefix" --libdir=lib \
      no-shared no-tests no-module no-engine >&2 &&
      make -j "$jobs" build_sw >&2 && make install_sw >&2)
    ;;
  curl)
    (cd "$src" && ./configure --host=$mingw --prefix="$prefix" \
      --disable-shared --enable-static --with-openssl="$prefix" \
      --with-zlib=/usr/$mingw --without-brotli --without-zstd --without-libpsl \
      --without-libssh2 --without-nghttp2 --without-librtmp --without-libidn2 \
      --disable-ldap --disable-ldaps --disable-manual --disable-docs --enable-ipv6 \
      LIBS="-lcrypt32 -lbcrypt -lws2_32" >&2 &&
      make -j "$jobs" -C lib >&2 && make -C lib install >&2 && make -C include install >&2 &&
      make install-pkgconfigDATA install-binSCRIPTS >&2)
    ;;
  libzip)
    cmake_build "$src" -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
      -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF \
      -DENABLE_ZSTD=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
    ;;
  libspng)
    # Its CMake cannot make the static library alone; it is one C file.
    $CC -O2 -DSPNG_STATIC -I/usr/$mingw/include -c "$src/spng/spng.c" -o "$work/spng.o"
    $AR rcs "$prefix/lib/libspng.a" "$work/spng.o"
    cp "$src/spng/spng.h" "$prefix/include/"
    cat >"$prefix/lib/pkgconfig/spng.pc" <<PC
prefix=$prefix
Name: spng
Description: PNG decoding and encoding (static)
Version: ${version%%-*}
Cflags: -I\${prefix}/include -DSPNG_STATIC
Libs: -L\${prefix}/lib -lspng -lz
PC
    ;;
  fmtlib)
    cmake_build "$src" -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_INSTALL=ON
    ;;
  esac
  say "$name done in $((SECONDS - start)) s"
done

start=$SECONDS
say "googletest $gtest_version"
cp -r $gtest_src "$work/googletest"
cmake_build "$work/googletest" -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON
say "googletest done in $((SECONDS - start)) s"

# The header-only libraries, as the host has them (never the host's other headers).
for header in boost nlohmann; do
  [ -d /usr/include/$header ] || die "missing /usr/include/$header (libboost1.81-dev, nlohmann-json3-dev)"
  ln -s /usr/include/$header "$prefix/include/$header"
done

printf '%s\n' "${pins[@]}" "googletest $gtest_version" >"$prefix/.complete"
say "libraries for Windows in $prefix"
echo "$prefix"
