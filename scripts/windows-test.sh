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
# The prefix is made once, before CTest starts its tests in parallel; its registry is on disk
# once the server that made it has ended.
"$(dirname "$0")/../cmake/wine-run.sh" cmd /c exit 0
"$wineserver" -w
# Then one Wine server for the whole run, with Wine's own background programs (services,
# devices) started under it here, holding nothing of CTest's. Started by a test's program
# instead, they would keep that test's output open, and CTest waiting for it, for as long as
# any Wine program of the run lives (the ten-minute microphone capture, for one).
"$wineserver" -p </dev/null >/dev/null 2>&1
"$(dirname "$0")/../cmake/wine-run.sh" cmd /c exit 0 </dev/null >/dev/null 2>&1
cd "$build"
ctest --output-on-failure "$@"
