# Sourced by the Windows tests that drive qorv-companion.exe under Wine, after x_server.sh:
# starting it with a configuration folder of its choice, reading its ui: line, calling its page
# and quitting it from its tray. Needs $run (a temporary folder) and $wine (the Wine runner);
# defines fail(), which prints the companion's output, and ends the run on exit: the companion
# it started ($pid), what the script adds in an end_also() of its own, the X server with this
# run's Wine server, and the folder.

pid=
end_run() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  if type end_also >/dev/null 2>&1; then end_also; fi
  stop_x
  rm -rf "$run"
}
trap end_run EXIT

fail() {
  echo "${0##*/}: $*" >&2
  echo "--- standard output:" >&2
  cat "$run/out" >&2 || true
  echo "--- standard error:" >&2
  cat "$run/err" >&2 || true
  exit 1
}

winpath() { printf 'Z:%s' "$1" | tr / '\\'; }

# The Unix path of a Windows path in the prefix.
prefix_path() { readlink -f "$("$wine" winepath -u "$1" | tr -d '\r')"; }

# A profile of the run's own: a fresh prefix's profile folders are not linked to this user's
# own, HOME is in the run's folder, and a shortcut makes no menu entry on this machine. Sets
# $profile, $local_appdata and $appdata to the profile's folders.
fresh_profile() {
  mkdir "$run/home"
  export HOME="$run/home"
  export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d;winemenubuilder.exe=d"
  profile=$(prefix_path "$("$wine" cmd /c echo %USERPROFILE% | tr -d '\r')")
  local_appdata=$(prefix_path "$("$wine" cmd /c echo %LOCALAPPDATA% | tr -d '\r')")
  appdata=$(prefix_path "$("$wine" cmd /c echo %APPDATA% | tr -d '\r')")
  [ -d "$profile" ] && [ -d "$local_appdata" ] && [ -d "$appdata" ] ||
    fail "no profile folders ($profile, $local_appdata, $appdata)"
}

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
# --minimized) and sets $pid. With APPDATA_DIR it keeps its configuration there, with
# LOCALAPPDATA_DIR its default replay folder: Wine sets both from the prefix's profile for every
# program it starts, so a batch file sets them as a user's environment would. No request leaves
# loopback, and an address the companion opens in the browser (Wine hands it to the host's
# xdg-open) is written to $run/opened instead.
# usage: start_companion EXE [APPDATA_DIR [LOCALAPPDATA_DIR]]
start_companion() {
  # The prefix is made first, so that the wait for the ui: line is the companion's own.
  "$wine" cmd /c exit 0 >/dev/null 2>&1 || fail "making the Wine prefix failed"
  mkdir -p "$run/bin"
  printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>"%s"\n' "$run/opened" >"$run/bin/xdg-open"
  chmod +x "$run/bin/xdg-open"
  {
    [ -z "${2:-}" ] || printf '@set APPDATA=%s\r\n' "$(winpath "$2")"
    [ -z "${3:-}" ] || printf '@set LOCALAPPDATA=%s\r\n' "$(winpath "$3")"
    case $1 in
      /*) printf '@"%s" --browser --minimized\r\n' "$(winpath "$1")" ;;
      *) printf '@"%s" --browser --minimized\r\n' "$1" ;;
    esac
  } >"$run/start.bat"
  PATH="$run/bin:$PATH" http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9 \
    HTTPS_PROXY=http://127.0.0.1:9 no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost \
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

# Calls main.SERVICE.METHOD with the JSON array ARGS (none by default) and prints its answer.
bridge_call() {
  curl -sf --noproxy '*' -X POST -H "X-Qorv-Key: $key" -H 'Content-Type: application/json' \
    --data "{\"name\":\"main.$1\",\"args\":${2:-[]}}" "${base}call"
}

# Calls main.SettingsService.NAME with the JSON array ARGS (none by default) and prints its
# answer.
call() { bridge_call "SettingsService.$1" "${2:-[]}"; }

# Opens the tray's menu with a right click and chooses with these keys: from none selected,
# Down selects the first entry (Show), Down Down the second ("Flush outbox"), Up the last (Quit).
# Returns once the menu has closed.
tray_menu() {
  tray=$(timeout 60 xdotool search --sync --onlyvisible --name "Wine System Tray" | head -1)
  [ -n "$tray" ] || fail "no tray window"
  xdotool mousemove --window "$tray" 10 10 click 3
  timeout 60 xdotool search --sync --onlyvisible --class qorv-companion.exe >/dev/null ||
    fail "no tray menu"
  xdotool key "$@" Return
  until_ok "the tray menu did not close" \
    sh -c '! xdotool search --onlyvisible --class qorv-companion.exe >/dev/null'
}

# Chooses Quit in the tray's menu and waits for the companion to end in order.
quit_from_tray() {
  tray_menu Up
  status=0
  wait "$pid" || status=$?
  pid=
  [ "$status" = 0 ] || fail "the companion ended with status $status"
  grep -q 'msg=stopped' "$run/err" || fail "the companion did not stop in order"
}
