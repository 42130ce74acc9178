#!/bin/sh
# The paint windows under Wine on a private X server of a known size: opening covers the whole
# screen in black with one window of the screen's size, each paint is on the screen when the
# painter returns (the probe reads the screen back at once, and the X server's screen agrees),
# a topmost window opened later is covered again by the next paint, an unknown display is "not
# connected", and closing leaves no window.
# Usage: painter_test.sh <wine runner> <painter_probe.exe>
set -eu
wine=$1
probe=$2
run=$(mktemp -d "${TMPDIR:-/tmp}/qorv-painter.XXXXXX")
. "$(dirname "$0")/x_server.sh"
probe_pid=
cleanup() {
  exec 4>&- 2>/dev/null || true
  [ -z "$probe_pid" ] || kill "$probe_pid" 2>/dev/null || true
  stop_x
  rm -rf "$run"
}
trap cleanup EXIT

fail() {
  echo "painter test: $*" >&2
  echo "--- probe output:" >&2
  cat "$run/out" >&2 || true
  cat "$run/err" >&2 || true
  exit 1
}

# Waits (up to 60 s) until the probe has printed exactly these lines.
lines=
expect() {
  lines="$lines$*
"
  printf '%s' "$lines" >"$run/want"
  i=0
  until cmp -s "$run/want" "$run/out"; do
    i=$((i + 1))
    [ $i -lt 600 ] || fail "expected the lines: $(cat "$run/want")"
    sleep 0.1
  done
}

# The screen's colours at the corners and the centre, as #RRGGBB, one a line.
points="0+0 1279+0 0+799 1279+799 640+400"
screen() {
  for at in $points; do
    import -window root -crop "1x1+$at" -depth 8 txt:- 2>/dev/null | grep -o '#[0-9A-F]\{6\}' | head -1
  done
}

# The whole screen is this colour now.
all() {
  got=$(screen | sort -u | tr '\n' ' ')
  [ "$got" = "$1 " ] || fail "$2: the screen shows $got, not $1"
}

title="qorv companion — calibrating"
windows() { xdotool search --onlyvisible --name "^$title\$" 2>/dev/null || true; }

# A white desktop, so that a window that covers too little shows.
start_x 1280x800 -wr
all "#FFFFFF" "before the painter"

mkfifo "$run/in"
"$wine" "$probe" <"$run/in" >"$run/out" 2>"$run/err" &
probe_pid=$!
exec 4>"$run/in"
expect covered
all "#000000" "covered"
[ "$(windows | wc -l)" = 1 ] || fail "not one visible paint window: $(windows)"
geometry=$(xdotool getwindowgeometry "$(windows)" | sed -n 's/^ *Geometry: //p')
[ "$geometry" = 1280x800 ] || fail "the paint window is $geometry, not 1280x800"

echo "DISPLAY1 green" >&4
expect "painted #00FF00"
all "#00FF00" "painted green"
echo "DISPLAY1 magenta" >&4
expect "painted #FF00FF"
all "#FF00FF" "painted magenta"
# A topmost window that comes later (a notification) goes under the display's window again.
echo intrude >&4
expect "intruded #FF0000"
echo "DISPLAY1 green" >&4
expect "painted #00FF00"
all "#00FF00" "painted green over a later topmost window"
echo "DISPLAY2 green" >&4
expect 'error: display "DISPLAY2" is not connected'
all "#00FF00" "after a paint of another display"

echo close >&4
expect closed
i=0
until [ -z "$(windows)" ]; do
  i=$((i + 1))
  [ $i -lt 600 ] || fail "a paint window is still there after closing"
  sleep 0.1
done
# The corners: the red window of the probe's own stays at the centre.
points="0+0 1279+0 0+799 1279+799"
all "#FFFFFF" "closed"
# A closed painter paints nothing.
echo "DISPLAY1 green" >&4
expect 'error: display "DISPLAY1" is not connected'
exec 4>&-
wait "$probe_pid" || fail "the probe ended with status $?"
probe_pid=
echo "painter test: passed"
