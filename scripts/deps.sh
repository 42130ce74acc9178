#!/usr/bin/env bash
# Installs the Debian 12 packages a make target needs — only those missing. Safe to run
# repeatedly: when everything is present it does nothing.
#
#   scripts/deps.sh build   what building and running the companion need (make build, run, package)
#   scripts/deps.sh test    and the test toolchain: peers the tests run for real (browser,
#                           recogniser, OBS, X servers, sound server) and the UI tests' npm packages
#   scripts/deps.sh bench   the test toolchain, Google Benchmark, MinGW-w64 and Wine (the route
#                           decode is measured under Wine beside Linux)
#   scripts/deps.sh fuzz    what building needs and clang 16 for libFuzzer
#   scripts/deps.sh windows what building needs, MinGW-w64 and Wine (make windows); test has them
#   scripts/deps.sh [all]   everything above
#
# Everything a test needs is installed here, before the tests run: no test downloads anything.
# When another package installation holds the package manager's lock, this waits for it for up
# to QORV_DEPS_LOCK_WAIT seconds (default 600) instead of failing.
set -euo pipefail

what=${1:-all}
case $what in
  build | test | bench | fuzz | windows | all) ;;
  *)
    echo "usage: $0 [build|test|bench|fuzz|windows|all]" >&2
    exit 2
    ;;
esac
want() { [ "$what" = all ] || [[ " $* " == *" $what "* ]]; }

packages=(
  build-essential cmake ninja-build pkg-config git
  libcurl4-openssl-dev libboost1.81-dev nlohmann-json3-dev libssl-dev libspng-dev libzip-dev
  libfmt-dev libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libpulse-dev
  zlib1g-dev
)
if want windows test bench; then
  # The Windows build: MinGW-w64 (the -posix compilers), the Windows zlib, Wine for its tests,
  # NSIS for its installer; dpkg-dev unpacks the sources of the libraries cross-built for it
  # (scripts/windows-deps.sh).
  packages+=(mingw-w64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev
    wine64 wine nsis dpkg-dev)
  # The tray test: Wine's tray window on a private X server, clicked and looked at.
  packages+=(xvfb xdotool imagemagick)
fi
if want test bench; then
  packages+=(libgtest-dev libgmock-dev clang clang-format libclang-rt-14-dev ccache)
  # Peers of the end-to-end and desktop tests.
  packages+=(chromium xvfb xauth dbus-x11 at-spi2-core time imagemagick xdotool x11-xserver-utils)
  # The two-monitor X server of the calibration tests (Xorg with its dummy video driver).
  packages+=(xserver-xorg-core xserver-xorg-video-dummy)
  # Microphone tests: a private sound server, synthetic speech and a real recogniser.
  packages+=(pulseaudio pulseaudio-utils espeak-ng sox pocketsphinx pocketsphinx-en-us
    libpocketsphinx-dev libsphinxbase-dev)
  # Camera tests: OBS Studio headless with the blur plug-in built from source, in its own
  # network namespace.
  packages+=(obs-studio libobs-dev python3-websockets iproute2)
  # Package checks.
  packages+=(desktop-file-utils lintian)
  # Node.js may come from elsewhere (its own npm included); take Debian's only when none is there.
  command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
fi
if want bench; then
  packages+=(libbenchmark-dev)
fi
if want fuzz; then
  packages+=(clang-16 libclang-rt-16-dev)
fi

npm_deps() {
  # The end-to-end tests' npm packages (playwright-core only; it never downloads a browser).
  if want test && [ -f e2e/package.json ] && [ ! -d e2e/node_modules ]; then
    (cd e2e && npm ci --no-audit --no-fund --loglevel=error)
  fi
}

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  npm_deps
  exit 0
fi

sudo=""
[ "$(id -u)" = 0 ] || sudo=sudo
export DEBIAN_FRONTEND=noninteractive
lock_wait=${QORV_DEPS_LOCK_WAIT:-600}
deadline=$((SECONDS + lock_wait))

# apt-get that waits while another installation holds a lock: dpkg's lock through apt's own
# timeout, the package lists' lock (which that timeout does not cover) by trying again.
apt_get() {
  local out status
  while :; do
    status=0
    out=$($sudo apt-get -o DPkg::Lock::Timeout="$lock_wait" "$@" 2>&1) || status=$?
    if [ $status -eq 0 ]; then
      [ -z "$out" ] || printf '%s\n' "$out" >&2
      return 0
    fi
    if [ $SECONDS -lt $deadline ] && grep -qE 'Could not get lock|Unable to lock|Unable to acquire' <<<"$out"; then
      echo "another package installation holds the lock; waiting for it" >&2
      sleep 5
      continue
    fi
    printf '%s\n' "$out" >&2
    return $status
  done
}

echo "installing: ${missing[*]}" >&2
apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}"
npm_deps
