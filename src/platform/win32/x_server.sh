# Sourced by the Windows tests that need a screen: a private X server and a Wine prefix of the
# run's own (a shared prefix's desktop may have started without this display), both ended with
# the run. Needs $run (a temporary folder) and fail(); sets DISPLAY and WINEPREFIX.
# Usage: start_x WIDTHxHEIGHT [Xvfb options]
x_server_pid=
wineserver=/usr/lib/wine/wineserver64
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)

stop_x() {
  # This run's own Wine server and X server only.
  [ -z "${WINEPREFIX:-}" ] || "$wineserver" -k 2>/dev/null || true
  [ -z "$x_server_pid" ] || kill "$x_server_pid" 2>/dev/null || true
}

start_x() {
  size=$1
  shift
  Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp "$@" 3>"$run/display" >/dev/null 2>&1 &
  x_server_pid=$!
  i=0
  until [ -s "$run/display" ]; do
    i=$((i + 1))
    [ $i -lt 300 ] || fail "no X server"
    sleep 0.1
  done
  export DISPLAY=":$(cat "$run/display")"
  export WINEPREFIX="$run/prefix"
}
