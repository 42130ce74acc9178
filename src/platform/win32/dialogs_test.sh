#!/bin/sh
# The file and folder dialogs under Wine on a private X server, answered with the keyboard: a
# folder typed into the name box, a proposed file taken as it is, and a cancelled dialog.
# Usage: dialogs_test.sh <wine runner> <dialogs_probe.exe>
set -eu
wine=$1
probe=$2
run=$(mktemp -d "${TMPDIR:-/tmp}/qorv-dialogs.XXXXXX")
. "$(dirname "$0")/x_server.sh"
probe_pid=
trap '[ -z "$probe_pid" ] || kill "$probe_pid" 2>/dev/null || true; stop_x; rm -rf "$run"' EXIT
fail() {
  echo "dialogs test: $*" >&2
  cat "$run/out" "$run/err" >&2 2>/dev/null || true
  exit 1
}

start_x 1024x768
demos="$run/Demos Jürgen"
mkdir -p "$demos/sub"
echo MZ >"$demos/oo2core_9_win64.dll"
# Wine shows the Linux tree as drive Z:.
windows() { printf 'Z:%s' "$1" | tr / '\\'; }

# pick KIND START TITLE ANSWER: runs one dialog, calls ANSWER (a function that types) once it
# shows, and waits for the probe's answer, which it leaves in $run/out.
pick() {
  kind=$1 start=$2 title=$3 answer=$4
  "$wine" "$probe" "$kind" "$start" >"$run/out" 2>"$run/err" &
  probe_pid=$!
  win=$(timeout 60 xdotool search --sync --onlyvisible --name "$title" | head -1)
  [ -n "$win" ] || fail "no dialog \"$title\""
  # Keys go to the window under the pointer (no window manager).
  xdotool mousemove --window "$win" 400 300
  "$answer"
  wait "$probe_pid" || fail "the probe ended with status $?"
  probe_pid=
}

type_sub() {
  xdotool type --delay 20 sub
  xdotool key Return
}
press_return() { xdotool key Return; }
press_escape() { xdotool key Escape; }

pick folder "$demos" "Pick the demos directory" type_sub
[ "$(cat "$run/out")" = "ready
picked: $(windows "$demos/sub")" ] || fail "folder not picked"

pick file "$demos/oo2core_9_win64.dll" "Pick the Oodle DLL" press_return
[ "$(cat "$run/out")" = "ready
picked: $(windows "$demos/oo2core_9_win64.dll")" ] || fail "proposed file not picked"

pick folder "$demos" "Pick the demos directory" press_escape
[ "$(cat "$run/out")" = "ready
picked: " ] || fail "a cancelled dialog is not an empty answer"
echo "dialogs test: passed"
