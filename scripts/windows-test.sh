#!/usr/bin/env bash
# Runs the Windows build's tests (build folder $1) under Wine with CTest: a fresh Wine prefix for
# the run, its own Wine server ended and the prefix removed afterwards. Extra arguments go to
# ctest.
set -euo pipefail
build=$1
shift
missing=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null || missing+=("g++-mingw-w64-x86-64-posix")
[ -x /usr/lib/wine/wine64 ] || command -v wine64 >/dev/null || missing+=("wine64")
if [ ${#missing[@]} -gt 0 ]; then
  echo "windows tests: missing ${missing[*]} (make deps installs them)" >&2
  exit 1
fi
run=$(mktemp -d "${TMPDIR:-/tmp}/qorv-wine.XXXXXX")
export WINEPREFIX=$run/prefix
wineserver=/usr/lib/wine/wineserver64
[ -x $wineserver ] || wineserver=$(command -v wineserver)
cleanup() {
  # Only this run's server: it belongs to this prefix.
  "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$run"
}
trap cleanup EXIT
echo "windows tests: Wine prefix $WINEPREFIX" >&2
# The prefix is made once, before CTest starts its tests in parallel.
"$(dirname "$0")/../cmake/wine-run.sh" cmd /c exit 0
cd "$build"
ctest --output-on-failure "$@"
