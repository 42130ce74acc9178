#!/bin/sh
# Drives the tray probe as a user would: Wine shows tray icons in a window of its own ("Wine
# System Tray") on a private X server; a left click on the icon means Show, a right click opens
# the menu, whose entries are chosen with the keyboard (the menu's own navigation, independent of
# font sizes). The probe prints one line per action.
# Usage: tray_test.sh <wine runner> <tray_probe.exe>
set -eu
wine=$1
probe=$2
run=$(mktemp -d "${TMPDIR:-/tmp}/qorv-tray.XXXXXX")
. "$(dirname "$0")/x_server.sh"
probe_pid=
cleanup() {
  [ -z "$probe_pid" ] || kill "$probe_pid" 2>/dev/null || true
  stop_x
  rm -rf "$run"
}
trap cleanup EXIT

fail() {
  echo "tray test: $*" >&2
  echo "--- probe output:" >&2
  cat "$run/out" >&2 || true
  cat "$run/err" >&2 || true
  exit 1
}

# Waits (up to 60 s) until the probe has printed exactly these lines.
expect() {
  printf '%s\n' "$@" >"$run/want"
  i=0
  until cmp -s "$run/want" "$run/out"; do
    i=$((i + 1))
    [ $i -lt 600 ] || fail "expected the lines: $*"
    sleep 0.1
  done
}

start_x 1024x768

"$wine" "$probe" >"$run/out" 2>"$run/err" &
probe_pid=$!
expect ready
tray=$(timeout 60 xdotool search --sync --onlyvisible --name "Wine System Tray" | head -1)
[ -n "$tray" ] || fail "no tray window"

# Waits until the icon shows this colour (#RRGGBB), as the probe's pictures are solid squares.
colour() {
  i=0
  until import -window "$tray" -crop 1x1+10+10 -depth 8 txt:- 2>/dev/null | grep -qi "$1"; do
    i=$((i + 1))
    [ $i -lt 300 ] || fail "the icon is not $2 ($1)"
    sleep 0.2
  done
}
colour "#1FC8B4" watching

xdotool mousemove --window "$tray" 10 10 click 1
expect ready show
colour "#6E4F33" idle

# Opens the menu and waits for it (the probe's only visible window) before keys are sent; the
# last one is gone first.
menu() {
  i=0
  while xdotool search --onlyvisible --class tray_probe.exe >/dev/null 2>&1; do
    i=$((i + 1))
    [ $i -lt 600 ] || fail "the menu stayed open"
    sleep 0.1
  done
  xdotool mousemove --window "$tray" 10 10 click 3
  timeout 60 xdotool search --sync --onlyvisible --class tray_probe.exe >/dev/null ||
    fail "no menu"
}
menu
xdotool key Down Down Return
expect ready show "flush outbox"
menu
xdotool key Down Down Down Return
expect ready show "flush outbox" "check for updates"
menu
xdotool key Down Return
expect ready show "flush outbox" "check for updates" show
# Escape closes the menu without a command.
menu
xdotool key Escape
menu
xdotool key Up Return
expect ready show "flush outbox" "check for updates" show quit ended
wait "$probe_pid" || fail "the probe ended with status $?"
probe_pid=

# The icon went with it: Wine hides its tray window once it holds no icon.
i=0
while xdotool search --onlyvisible --name "Wine System Tray" >/dev/null 2>&1; do
  i=$((i + 1))
  [ $i -lt 600 ] || fail "the icon stayed after Quit"
  sleep 0.1
done
echo "tray test: passed"
