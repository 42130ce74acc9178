#!/bin/sh
# The install prompt's install on Windows, as a user meets it in a fresh Wine prefix: the
# companion runs from the profile's Downloads folder; saving the settings with start at login on
# writes the Run value (and off removes it); SettingsService.InstallNow copies the program into
# the user's programs folder with a Start-menu shortcut and the Run value pointed at the copy;
# the old process ends and the installed copy starts, serves its page, knows itself installed and
# quits from its tray.
# usage: install.sh WINE_RUNNER qorv-companion.exe X_SERVER_SH
set -eu
wine=$1
exe=$2
run=$(mktemp -d "${TMPDIR:-/tmp}/qorv-install.XXXXXX")
. "$3"
. "$(dirname "$0")/companion_lib.sh"
# The installed copy is no child of this script: it ends with the run's Wine server.
start_x 1024x768
fresh_profile
installed="$local_appdata/Programs/qorv-companion/qorv-companion.exe"
shortcut="$appdata/Microsoft/Windows/Start Menu/Programs/qorv-companion.lnk"
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'

mkdir -p "$profile/Downloads"
cp "$exe" "$profile/Downloads/qorv-companion.exe"
start_companion "$profile/Downloads/qorv-companion.exe"
expect_page

# The Run value's data; fails when there is none.
run_value() {
  "$wine" reg query "$run_key" /v qorv-companion 2>/dev/null | tr -d '\r' |
    sed -n 's/^ *qorv-companion *REG_SZ *//p' | grep .
}
save_autostart() {
  # The answer is {"result":FORM}.
  form=$(call Get | sed -e 's/^{"result"://' -e 's/}$//' -e "s/\"autostart\":[a-z]*/\"autostart\":$1/") ||
    fail "the Get call failed"
  call Save "[$form]" >"$run/save" || fail "the Save call failed"
}

# A developer build offers the install in developer mode only.
if call Platform | grep -q '"dev_build":true'; then
  call ToggleDevMode | grep -q true || fail "developer mode did not come on"
fi
state=$(call InstallState) || fail "the InstallState call failed"
printf "%s\n" "$state" | grep -q '"prompt":true' || fail "no install offered: $state"
printf "%s\n" "$state" | grep -qi 'Programs\\\\qorv-companion\\\\qorv-companion.exe"' ||
  fail "the install target is not the programs folder: $state"

# Start at login follows every save, pointing at the copy that runs.
save_autostart true
value=$(run_value) || fail "no Run value after a save with start at login on"
case "$value" in
  *'\Downloads\qorv-companion.exe" --minimized') ;;
  *) fail "the Run value is $value" ;;
esac
save_autostart false
! run_value >/dev/null || fail "the Run value stayed after a save with start at login off"
save_autostart true

first_address=$address
call InstallNow >/dev/null || fail "the InstallNow call failed"
status=0
wait "$pid" || status=$?
pid=
[ "$status" = 0 ] || fail "the old companion ended with status $status"
[ -f "$installed" ] || fail "no program at $installed"
cmp -s "$exe" "$installed" || fail "the installed program differs from the one that ran"
[ ! -e "$installed.install" ] || fail "a partial copy was left behind"

# The installed copy has the old one's standard streams: its ui: line follows the first.
until_ok "the installed copy printed no ui: line" \
  sh -c "grep '^ui: ' '$run/out' | grep -qv '$first_address'"
address=$(sed -n 's/^ui: //p' "$run/out" | tr -d '\r' | grep -v "$first_address" | head -1)
base=${address%%\?*}
key=${address##*k=}
state=$(call InstallState) || fail "the installed copy does not answer"
printf "%s\n" "$state" | grep -q '"prompt":false' || fail "the installed copy offers the install: $state"
printf "%s\n" "$state" | grep -qi '"from":"[^"]*Programs\\\\qorv-companion\\\\qorv-companion.exe"' ||
  fail "the copy that answers is not the installed one: $state"

value=$(run_value) || fail "no Run value after the install"
case "$value" in
  *'\Programs\qorv-companion\qorv-companion.exe" --minimized') ;;
  *) fail "the Run value does not start the installed copy: $value" ;;
esac
[ -f "$shortcut" ] || fail "no Start-menu shortcut at $shortcut"
# The link names its target as a path of the system; Wine may store it in either form.
target_in_link=$("$wine" winepath -w "$installed" | tr -d '\r')
{ grep -aqiF "$target_in_link" "$shortcut" ||
  printf '%s' "$target_in_link" | iconv -t UTF-16LE | grep -aqF -f - "$shortcut" 2>/dev/null; } ||
  fail "the shortcut does not start $target_in_link"

# Quit from the tray; the installed copy's log shares the old one's standard error.
tray=$(timeout 60 xdotool search --sync --onlyvisible --name "Wine System Tray" | head -1)
[ -n "$tray" ] || fail "no tray window"
xdotool mousemove --window "$tray" 10 10 click 3
timeout 60 xdotool search --sync --onlyvisible --class qorv-companion.exe >/dev/null ||
  fail "no tray menu"
xdotool key Up Return
until_ok "the installed copy did not stop" sh -c "[ \$(grep -c 'msg=stopped' '$run/err') -ge 2 ]"
echo "install test: passed"
