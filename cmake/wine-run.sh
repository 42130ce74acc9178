#!/bin/sh
# Runs a Windows program under wine64: CTest's emulator for the cross-built tests.
# WINEPREFIX comes from the caller (`make windows-test` makes a fresh one per run); without one,
# a prefix of this user's own in the temporary folder is made once and kept.
set -eu
: "${WINEPREFIX:=${TMPDIR:-/tmp}/qorv-wine-$(id -u)}"
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko installers when the prefix is made, no crash dialog.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winedbg.exe=d}"
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    [ -f "$WINEPREFIX/system.reg" ] || "$wine" wineboot -i >/dev/null 2>&1
  ) 9>"$WINEPREFIX.lock"
fi
exec "$wine" "$@"
