#!/bin/sh
# The Windows companion as a user meets it: started at login (--minimized) with a configuration
# folder of its own, it prints its page's address, serves the page and calls to a client with the
# key, and ends from its tray's Quit. Wine draws the tray as a window of its own on a private X
# server (x_server.sh), whose menu is opened with a right click and chosen with the keyboard.
# usage: companion.sh WINE_RUNNER qorv-companion.exe X_SERVER_SH
set -eu
wine=$1
exe=$2
run=$(mktemp -d "${TMPDIR:-/tmp}/qorv-companion-exe.XXXXXX")
. "$3"
pid=
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  stop_x
  rm -rf "$run"
}
trap cleanup EXIT

fail() {
  echo "companion test: $*" >&2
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

start_x 1024x768
mkdir "$run/appdata"
# Wine sets APPDATA from the prefix's profile for every program it starts; a batch file sets it
# for the companion as a user's environment would. No request leaves loopback.
printf '@set APPDATA=%s\r\n@"%s" --browser --minimized\r\n' "$(winpath "$run/appdata")" \
  "$(winpath "$exe")" >"$run/start.bat"
http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 \
  no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost \
  "$wine" cmd /c "$(winpath "$run/start.bat")" >"$run/out" 2>"$run/err" &
pid=$!

until_ok "no ui: line" grep -q '^ui: http://127\.0\.0\.1:[0-9]*/?k=[0-9a-f]*' "$run/out"
address=$(sed -n 's/^ui: //p' "$run/out" | head -1 | tr -d '\r')
base=${address%%\?*}
key=${address##*k=}

curl -sf --noproxy '*' "$address" -o "$run/page" || fail "GET / with the key failed"
grep -q '<title>qorv companion</title>' "$run/page" || fail "GET / did not return the page"
code=$(curl -s --noproxy '*' -o /dev/null -w '%{http_code}' "$base")
[ "$code" = 403 ] || fail "GET / without the key answered $code, not 403"

call() {
  curl -sf --noproxy '*' -X POST -H "X-Qorv-Key: $key" -H 'Content-Type: application/json' \
    --data "{\"name\":\"main.SettingsService.$1\",\"args\":[]}" "${base}call"
}
platform=$(call Platform) || fail "the Platform call failed"
echo "$platform" | grep -q '"os":"windows"' || fail "Platform answered $platform"
# A setting that is saved lands in the private folder.
call ToggleDevMode >/dev/null || fail "the ToggleDevMode call failed"
until_ok "no settings in the private APPDATA" \
  grep -q '"dev_mode": *true' "$run/appdata/qorv-companion/config.json"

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
echo "companion test: passed"
