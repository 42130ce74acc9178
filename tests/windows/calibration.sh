#!/bin/sh
# A calibration by the Windows companion, end to end: the companion under Wine and real OBS
# (Linux, with the Composite Blur plug-in) on one private X server, where a screen capture of
# the top-left 640 × 360 stands in for the camera and so sees the paint windows that Wine draws.
# The companion is driven through its browser shell's calls as the page drives it: OBS's
# address saved, a setup of the one display and of one that is not connected, the calibration.
# The seen display is masked, its blur filter points at the mask, the other is reported, and no
# paint window stays.
# usage: calibration.sh WINE_RUNNER qorv-companion.exe X_SERVER_SH OBS_TOOLS PLUGINS OBS_REQUEST
set -eu
wine=$1
exe=$2
obs_tools=$4
plugins=$5
obs_request=$6
run=$(mktemp -d "${TMPDIR:-/tmp}/qorv-calibration-exe.XXXXXX")
. "$3"
. "$(dirname "$0")/companion_lib.sh"
obs_started=
end_also() { [ -z "$obs_started" ] || sh "$obs_tools/stop-obs.sh" "$run/obs" >/dev/null 2>&1 || true; }

unixpath() { printf '%s' "${1#Z:}" | tr '\\' /; }

# The value of a Python expression over the JSON document on standard input (bound to `d`);
# documents are given with printf, as sh's echo would read the backslashes of Windows paths.
json() { /usr/bin/python3 -c 'import json, sys; d = json.load(sys.stdin); print(eval(sys.argv[1]))' "$1"; }

[ -f "$plugins/obs-composite-blur/bin/64bit/obs-composite-blur.so" ] ||
  fail "no Composite Blur plug-in in $plugins (the Linux build's obs_blur_plugin target makes it)"

start_x 1280x720

# OBS on this X server, on a free loopback port, with a password of this run.
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
obs_started=1
OBS_DISPLAY=$DISPLAY OBS_PLUGINS=$plugins OBS_WIDTH=320 OBS_HEIGHT=180 OBS_FPS=10 \
  OBS_LP_THREADS=2 sh "$obs_tools/start-obs.sh" "$run/obs" "$port" "$password" >"$run/obs.out" 2>&1 ||
  fail "OBS did not start: $(cat "$run/obs.out")"
obs() { /usr/bin/python3 "$obs_request" "$port" "$password"; }
camera='Desk cam'
made=$(echo '[["CreateInput", {"sceneName": "Scene", "inputName": "'"$camera"'",
  "inputKind": "xshm_input", "sceneItemEnabled": true, "inputSettings":
  {"screen": 0, "show_cursor": false, "cut_right": 640, "cut_bot": 360}}]]' | obs)
[ "$(printf %s "$made" | json 'd[0]["requestStatus"]["result"]')" = True ] || fail "CreateInput: $made"
capturing() {
  echo '[["GetSourceScreenshot", {"sourceName": "'"$camera"'", "imageFormat": "png"}]]' | obs |
    json 'd[0]["requestStatus"]["result"]' | grep -q True
}
until_ok "the screen capture never delivered a picture" capturing

mkdir "$run/appdata"
start_companion "$exe" "$run/appdata"
expect_page

# A service call with its arguments (a JSON list); prints the answer's "result", fails on an
# "error" unless the caller takes the whole answer (call_answer).
call_answer() {
  curl -s --noproxy '*' --max-time 120 -X POST -H "X-Qorv-Key: $key" \
    -H 'Content-Type: application/json' --data "{\"name\":\"main.$1\",\"args\":$2}" "${base}call"
}
call() {
  answer=$(call_answer "$1" "$2") || fail "the $1 call failed"
  printf %s "$answer" | json '"error" not in d' | grep -q True || fail "$1 answered $answer"
  printf %s "$answer" | json 'json.dumps(d["result"])'
}

status=$(call CameraService.SaveOBS "[\"127.0.0.1\", $port, \"$password\"]")
[ "$(printf %s "$status" | json 'd["obs"]')" = connected ] || fail "SaveOBS answered $status"
screens=$(call CameraService.Screens '[]')
[ "$(printf %s "$screens" | json 'len(d)')" = 1 ] || fail "not one display: $screens"
screen=$(printf %s "$screens" | json 'd[0]["id"]')
name=$(printf %s "$screens" | json 'd[0]["name"]')
[ "$screen" = DISPLAY1 ] || fail "the display is $screen, not DISPLAY1"
setup=$(call CameraService.SaveSetup "[{\"id\": \"\", \"name\": \"Desk\", \"source\": \"$camera\",
  \"screens\": [{\"screen_id\": \"DISPLAY1\", \"name\": \"$name\"},
                {\"screen_id\": \"DISPLAY2\", \"name\": \"Side\"}]}]")
id=$(printf %s "$setup" | json 'd["id"]')

answer=$(call_answer CameraService.Calibrate "[\"$id\"]") || fail "the Calibrate call failed"
want='not calibrated: Side (display "DISPLAY2" is not connected)'
[ "$(printf %s "$answer" | json 'd.get("error")')" = "$want" ] ||
  fail "Calibrate answered $answer, not the error: $want"

windows() { xdotool search --onlyvisible --name '^qorv companion — calibrating$' 2>/dev/null || true; }
none_left() { [ -z "$(windows)" ]; }
until_ok "a paint window is still there after the calibration" none_left

# The seen display: calibrated, saved, its mask covering the whole camera picture.
config=$(cat "$run/appdata/qorv-companion/config.json")
seen=$(printf %s "$config" | json 'json.dumps(d["camera_setups"][0]["screens"][0])')
mask=$(printf %s "$seen" | json 'd["mask_file"]')
case "$mask" in
  *'\qorv-companion\masks\'"$id"'\0-'[0-9]*.png) ;;
  *) fail "the mask file is $mask" ;;
esac
[ -f "$(unixpath "$mask")" ] || fail "no mask file $mask"
[ -f "$(unixpath "$(printf %s "$seen" | json 'd["frame_file"]')")" ] || fail "no frame file"
[ "$(printf %s "$seen" | json 'd["coverage"] == 1')" = True ] || fail "the mask does not cover the picture: $seen"
side=$(printf %s "$config" | json 'json.dumps(d["camera_setups"][0]["screens"][1])')
[ "$(printf %s "$side" | json 'd.get("mask_file", "")')" = "" ] || fail "the other display has a mask: $side"

# Its blur filter in OBS: made by the calibration, pointing at the mask, switched on.
filter=$(printf %s "$seen" | json 'd["filter"]')
[ "$filter" = "qorv blur · Desk · $name" ] || fail "the filter is named $filter"
got=$(echo '[["GetSourceFilter", {"sourceName": "'"$camera"'", "filterName": "'"$filter"'"}]]' | obs)
[ "$(printf %s "$got" | json 'd[0]["responseData"]["filterEnabled"]')" = True ] ||
  fail "the filter is not on: $got"
[ "$(printf %s "$got" | json 'd[0]["responseData"]["filterSettings"]["effect_mask_source_file"]')" = "$mask" ] ||
  fail "the filter does not point at the mask: $got"
# Under software rendering the blur costs several cores.
echo '[["SetSourceFilterEnabled", {"sourceName": "'"$camera"'", "filterName": "'"$filter"'",
  "filterEnabled": false}]]' | obs >/dev/null

grep -q "$password" "$run/err" && fail "the OBS password is in the log"
# The companion ends with this run's Wine server (stop_x).
echo "calibration test: passed"
