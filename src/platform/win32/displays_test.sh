#!/bin/sh
# The displays list under Wine on a private X server of a known size: one display, primary,
# covering the screen.
# Usage: displays_test.sh <wine runner> <displays_probe.exe>
set -eu
wine=$1
probe=$2
run=$(mktemp -d "${TMPDIR:-/tmp}/qorv-displays.XXXXXX")
. "$(dirname "$0")/x_server.sh"
trap 'stop_x; rm -rf "$run"' EXIT
fail() {
  echo "displays test: $*" >&2
  exit 1
}

start_x 1280x800
"$wine" "$probe" >"$run/out" || fail "the probe ended with status $?"
got=$(cat "$run/out")
case "$got" in
  "DISPLAY1 0,0 1280x800 primary "?*) ;;
  *) fail "expected one primary display DISPLAY1 of 1280x800 at 0,0, got: $got" ;;
esac
echo "displays test: passed ($got)"
