#!/bin/sh
# The Windows companion delivering to the stand-in service (the Linux build's qorv-devserver) on
# loopback: a replay copied into its default replay folder arrives at the service; while the
# service fails, the next one waits in the outbox on disk; the tray's "Flush outbox" delivers it
# once the service answers again, and so does a flush called from the page.
# usage: delivery.sh WINE_RUNNER qorv-companion.exe X_SERVER_SH qorv-devserver REPLAY
set -eu
wine=$1
exe=$2
devserver=$4
replay=$5
run=$(mktemp -d "${TMPDIR:-/tmp}/qorv-delivery.XXXXXX")
. "$3"
. "$(dirname "$0")/companion_lib.sh"
dev_pid=
end_also() { [ -z "$dev_pid" ] || kill "$dev_pid" 2>/dev/null || true; }

token=9e107d9d372bb6826bd81d3542a419d69e107d9d372bb6826bd81d3542a419d6
"$devserver" --listen 127.0.0.1:0 --token "$token" >"$run/devserver.out" 2>"$run/devserver.err" &
dev_pid=$!
until_ok "the stand-in service printed no address" grep -qs '^listening on http://' "$run/devserver.out"
service=$(sed -n 's/^listening on //p' "$run/devserver.out" | head -1)

dev() {
  curl -sf --noproxy '*' -X "$1" -H 'Content-Type: application/json' ${3:+--data "$3"} "$service$2"
}
# The replay ids of the documents the service received, oldest first.
received() {
  dev GET /_dev/matches | node -e 'let s = "";
process.stdin.on("data", (d) => (s += d)).on("end", () => console.log(JSON.parse(s).map((m) => m.replay_id).join(" ")));'
}
received_are() { [ "$(received)" = "$*" ]; }
outbox=$run/appdata/qorv-companion/outbox
waiting() { find "$outbox" -name '*.json' -type f 2>/dev/null | wc -l | tr -d ' '; }
waiting_is() { [ "$(waiting)" = "$1" ]; }

# Paired: the service's address and a tracker credential it knows; the replay folder is the
# default one below %LOCALAPPDATA%.
mkdir -p "$run/appdata/qorv-companion" "$run/localappdata/FortniteGame/Saved/Demos"
demos=$run/localappdata/FortniteGame/Saved/Demos
printf '{"server_url": "%s", "hook_token": "%s"}\n' "$service" "$token" \
  >"$run/appdata/qorv-companion/config.json"
# A replay arrives as a game writes it: elsewhere, then renamed into the folder.
drop() {
  cp "$replay" "$run/replay.tmp"
  mv "$run/replay.tmp" "$demos/$1.replay"
}

start_x 1024x768
start_companion "$exe" "$run/appdata" "$run/localappdata"
expect_page

drop first
until_ok "the first replay did not arrive at the service" received_are first

# The service fails: the next match waits on disk, nothing more arrives.
dev POST /_dev/fail '{"path":"/hook/","status":503}' >/dev/null
drop second
until_ok "the second replay was not spooled" waiting_is 1
received_are first || fail "the service received $(received) while failing"

# Back again, the tray's "Flush outbox" delivers it.
dev DELETE /_dev/fail >/dev/null
tray_menu Down Down
until_ok "the tray's flush did not deliver the spooled match" received_are first second
until_ok "the outbox still holds the delivered match" waiting_is 0

# And so does the page's "flush now".
dev POST /_dev/fail '{"path":"/hook/","status":503}' >/dev/null
drop third
until_ok "the third replay was not spooled" waiting_is 1
dev DELETE /_dev/fail >/dev/null
flushed=$(bridge_call TrackerService.FlushNow) || fail "the FlushNow call failed"
[ "$flushed" = '{"result":{"sent":1,"failed":0}}' ] || fail "FlushNow answered $flushed"
received_are first second third || fail "the service received $(received) after the flush"
waiting_is 0 || fail "$(waiting) matches still wait after the flush"

quit_from_tray
echo "delivery test: passed"
