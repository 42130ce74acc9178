#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the tools need — only those missing.
# Safe to run repeatedly: when everything is present it does nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git clang clang-format libclang-rt-14-dev
  clang-16 libclang-rt-16-dev
  libcurl4-openssl-dev libboost1.81-dev nlohmann-json3-dev libssl-dev libspng-dev libzip-dev
  libfmt-dev libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libpulse-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev
)
if [ "${QORV_DEPS_UI:-1}" = 1 ]; then
  # Peers of the end-to-end and desktop tests.
  packages+=(chromium xvfb xauth dbus-x11 at-spi2-core time imagemagick xdotool x11-xserver-utils)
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

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
npm_deps() {
  # The end-to-end tests' npm packages (playwright-core only; it never downloads a browser).
  if [ "${QORV_DEPS_UI:-1}" = 1 ] && [ -f e2e/package.json ] && [ ! -d e2e/node_modules ]; then
    (cd e2e && npm ci --no-audit --no-fund --loglevel=error)
  fi
}
if [ ${#missing[@]} -eq 0 ]; then
  npm_deps
  exit 0
fi

echo "installing: ${missing[*]}" >&2
sudo=""
[ "$(id -u)" = 0 ] || sudo=sudo
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
npm_deps
