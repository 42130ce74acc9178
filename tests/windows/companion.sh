#!/bin/sh
# The Windows companion as a user meets it: started at login (--minimized) with a configuration
# folder of its own, it prints its page's address, serves the page and calls to a client with the
# key, opens the page in the browser from its tray's Show, and ends from its tray's Quit. Wine
# draws the tray as a window of its own on a private X server (x_server.sh), whose menu is opened
# with a right click and chosen with the keyboard.
# usage: companion.sh WINE_RUNNER qorv-companion.exe X_SERVER_SH
set -eu
wine=$1
exe=$2
run=$(mktemp -d "${TMPDIR:-/tmp}/qorv-companion-exe.XXXXXX")
. "$3"
. "$(dirname "$0")/companion_lib.sh"
start_x 1024x768
mkdir "$run/appdata"
start_companion "$exe" "$run/appdata"
expect_page

platform=$(call Platform) || fail "the Platform call failed"
echo "$platform" | grep -q '"os":"windows"' || fail "Platform answered $platform"
# A setting that is saved lands in the private folder.
call ToggleDevMode >/dev/null || fail "the ToggleDevMode call failed"
until_ok "no settings in the private APPDATA" \
  grep -q '"dev_mode": *true' "$run/appdata/qorv-companion/config.json"

# Started minimized, it opened nothing; the tray's Show opens the page with its key.
[ ! -e "$run/opened" ] || fail "a minimized start opened $(cat "$run/opened")"
tray_menu Down
until_ok "Show opened no page" grep -qxF "$address" "$run/opened"

quit_from_tray
echo "companion test: passed"
