#!/bin/sh
# The Windows installer as a user meets it, in a fresh Wine prefix: a silent install (/S) puts
# the program into the user's programs folder with a Start-menu shortcut and an entry in Apps;
# the installed program starts and answers; installer and uninstaller refuse while it runs and,
# once it has quit, the uninstaller removes the program, its shortcut, its entry and its
# start-at-login value and keeps the configuration folder as it was.
# usage: installer.sh WINE_RUNNER SETUP_EXE X_SERVER_SH VERSION
set -eu
wine=$1
setup=$2
version=$4
run=$(mktemp -d "${TMPDIR:-/tmp}/qorv-installer.XXXXXX")
. "$3"
. "$(dirname "$0")/companion_lib.sh"
start_x 1024x768
# The profile's folders as the installer sees them.
fresh_profile
inst="$local_appdata/Programs/qorv-companion"
shortcut="$appdata/Microsoft/Windows/Start Menu/Programs/qorv-companion.lnk"
config="$appdata/qorv-companion"
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\qorv-companion'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'

status=0
"$wine" "$setup" /S || status=$?
[ "$status" = 0 ] || fail "the silent install ended with status $status"
[ -f "$inst/qorv-companion.exe" ] && [ -f "$inst/uninstall.exe" ] ||
  fail "the install folder holds $(ls "$inst" 2>&1)"
[ -f "$shortcut" ] || fail "no Start-menu shortcut"
grep -aq 'Programs\\qorv-companion\\qorv-companion\.exe' "$shortcut" ||
  fail "the shortcut does not start the installed program"

"$wine" reg query "$uninstall_key" >"$run/entry.crlf" || fail "no uninstall entry"
tr -d '\r' <"$run/entry.crlf" >"$run/entry"
wininst=$(sed -n 's/^ *InstallLocation *REG_SZ *//p' "$run/entry")
[ -n "$wininst" ] && [ "$(prefix_path "$wininst")" = "$inst" ] ||
  fail "InstallLocation is $wininst"
for want in \
  "DisplayName REG_SZ qorv companion" \
  "DisplayVersion REG_SZ $version" \
  "UninstallString REG_SZ \"$wininst\\uninstall.exe\"" \
  "QuietUninstallString REG_SZ \"$wininst\\uninstall.exe\" /S" \
  "NoModify REG_DWORD 0x1" \
  "NoRepair REG_DWORD 0x1"; do
  tr -s ' ' <"$run/entry" | sed 's/^ //' | grep -qxF "$want" || fail "the uninstall entry lacks $want"
done
size=$(sed -n 's/^ *EstimatedSize *REG_DWORD *//p' "$run/entry")
[ -n "$size" ] && [ "$((size))" -gt 0 ] || fail "EstimatedSize is '$size'"

# The installed program, started by its own path, with the profile's configuration folder.
start_companion "$wininst\\qorv-companion.exe"
expect_page
call ToggleDevMode >/dev/null || fail "the ToggleDevMode call failed"
until_ok "no settings in the configuration folder" \
  grep -q '"dev_mode": *true' "$config/config.json"
# It knows itself installed (developer mode would offer the install otherwise).
state=$(call InstallState) || fail "the InstallState call failed"
echo "$state" | grep -q '"prompt":false' || fail "the installed program offers the install: $state"
# Start at login, enabled as the user does it, and a delivery waiting in the outbox.
form=$(call Get | sed 's/^{"result"://; s/}$//; s/"autostart":false/"autostart":true/') ||
  fail "the Get call failed"
call Save "[$form]" >/dev/null || fail "the Save call failed"
"$wine" reg query "$run_key" /v qorv-companion >"$run/autostart" ||
  fail "saving did not enable start at login"
grep -qF "\"$wininst\\qorv-companion.exe\" --minimized" "$run/autostart" ||
  fail "start at login does not start the installed program: $(cat "$run/autostart")"
mkdir -p "$config/outbox/0123456789abcdef"
echo '{"match":"pending"}' >"$config/outbox/0123456789abcdef/pending.json"

# While the program runs, the installer and the uninstaller (kept in place with _?=, so that
# its own status is the uninstall's) refuse and change nothing.
status=0
"$wine" "$setup" /S || status=$?
[ "$status" = 2 ] || fail "the installer ended with status $status while the program ran"
status=0
"$wine" "$inst/uninstall.exe" /S "_?=$wininst" || status=$?
[ "$status" = 2 ] || fail "the uninstaller ended with status $status while the program ran"
[ -f "$inst/qorv-companion.exe" ] && [ -f "$shortcut" ] ||
  fail "the refused uninstall removed files"
"$wine" reg query "$uninstall_key" >/dev/null || fail "the refused uninstall removed the entry"

quit_from_tray
(cd "$config" && find . -type f -exec md5sum {} + | sort) >"$run/config.before"
# Once it has quit, installing again (an upgrade) replaces the program in place.
status=0
"$wine" "$setup" /S || status=$?
[ "$status" = 0 ] || fail "installing over the installed program ended with status $status"
[ -f "$inst/qorv-companion.exe" ] || fail "no program after installing again"

# What a self-update leaves beside the program until its next start, and a copy of its own
# install cut short, go with it.
touch "$inst/.qorv-companion.exe.update-a1B2c3" "$inst/.qorv-companion.exe.old-x9Y8z7" \
  "$inst/qorv-companion.exe.install"
# The uninstaller copies itself aside and returns at once; the folder goes last.
status=0
"$wine" "$inst/uninstall.exe" /S || status=$?
[ "$status" = 0 ] || fail "the silent uninstall ended with status $status"
until_ok "the install folder is still there: $(ls -A "$inst" 2>&1)" test ! -e "$inst"
[ ! -e "$shortcut" ] || fail "the shortcut is still there"
! "$wine" reg query "$uninstall_key" >/dev/null 2>&1 || fail "the uninstall entry is still there"
! "$wine" reg query "$run_key" /v qorv-companion >/dev/null 2>&1 ||
  fail "the start-at-login value is still there"
(cd "$config" && find . -type f -exec md5sum {} + | sort) >"$run/config.after"
cmp -s "$run/config.before" "$run/config.after" ||
  fail "the configuration folder changed: $(diff "$run/config.before" "$run/config.after")"
grep -q 'outbox/0123456789abcdef/pending.json' "$run/config.after" || fail "the outbox is gone"
# Nothing else of the program is left in the profile.
left=$(find "$WINEPREFIX/drive_c/users" -iname '*qorv*' ! -path "$config" ! -path "$config/*")
[ -z "$left" ] || fail "left behind: $left"
echo "installer test: passed"
