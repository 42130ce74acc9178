# Sourced by the Windows tests that drive qorv-companion.exe under Wine: starting it with a
# configuration folder of its choice, reading its ui: line, calling its page and quitting it
# from its tray. Needs $run (a temporary folder) and $wine (the Wine runner); defines fail(),
# which prints the companion's output.

fail() {
  echo "${0##*/}: $*" >&2
  echo "--- standard output:" >&2
  cat "$run/out" >&2 || true
  echo "--- standard error:" >&2
  cat "$run/err" >&2 || true
  exit 1
}

winpath() { printf 'Z:%s' "$1" | tr / '\\'; }

# Waits (up to 60 s) until the command succeeds.
until_ok() {
  what=$1
  shift
  i=0
  until "$@"; do
    i=$((i + 1))
    [ $i -lt 600 ] || fail "$what"
    sleep 0.1
  done
}

# Starts the companion (EXE, a Unix path or a Windows one) as a login would (--browser
# --minimized) and sets $pid. With APPDATA_DIR it keeps its configuration there: Wine sets APPDATA from the prefix's
# profile for every program it starts, so a batch file sets it as a user's environment would.
# No request leaves loopback.
start_companion() {
  {
    [ -z "${2:-}" ] || printf '@set APPDATA=%s\r\n' "$(winpath "$2")"
    case $1 in
      /*) printf '@"%s" --browser --minimized\r\n' "$(winpath "$1")" ;;
      *) printf '@"%s" --browser --minimized\r\n' "$1" ;;
    esac
  } >"$run/start.bat"
  http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 \
    no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost \
    "$wine" cmd /c "$(winpath "$run/start.bat")" >"$run/out" 2>"$run/err" &
  pid=$!
}

# Waits for the ui: line and sets $address, $base and $key; the page answers with the key and
# refuses without it.
expect_page() {
  until_ok "no ui: line" grep -qs '^ui: http://127\.0\.0\.1:[0-9]*/?k=[0-9a-f]*' "$run/out"
  address=$(sed -n 's/^ui: //p' "$run/out" | head -1 | tr -d '\r')
  base=${address%%\?*}
  key=${address##*k=}
  curl -sf --noproxy '*' "$address" -o "$run/page" || fail "GET / with the key failed"
  grep -q '<title>qorv companion</title>' "$run/page" || fail "GET / did not return the page"
  code=$(curl -s --noproxy '*' -o /dev/null -w '%{http_code}' "$base")
  [ "$code" = 403 ] || fail "GET / without the key answered $code, not 403"
}

# Calls main.SettingsService.NAME with the JSON array ARGS (none by default) and prints its
# answer.
call() {
  curl -sf --noproxy '*' -X POST -H "X-Qorv-Key: $key" -H 'Content-Type: application/json' \
    --data "{\"name\":\"main.SettingsService.$1\",\"args\":${2:-[]}}" "${base}call"
}

# Chooses Quit in the tray's menu and waits for the companion to end in order.
quit_from_tray() {
  tray=$(timeout 60 xdotool search --sync --onlyvisible --name "Wine System Tray" | head -1)
  [ -n "$tray" ] || fail "no tray window"
  # The menu's last entry is Quit: Up from none selects it.
  xdotool mousemove --window "$tray" 10 10 click 3
  timeout 60 xdotool search --sync --onlyvisible --class qorv-companion.exe >/dev/null ||
    fail "no tray menu"
  xdotool key Up Return
  status=0
  wait "$pid" || status=$?
  pid=
  [ "$status" = 0 ] || fail "the companion ended with status $status"
  grep -q 'msg=stopped' "$run/err" || fail "the companion did not stop in order"
}
