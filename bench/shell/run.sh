#!/usr/bin/env bash
# Resource use of the running companion with the tracker watching an empty folder:
#  - CPU of the desktop shell with its window hidden, averaged over a minute;
#  - resident memory of the main process and of all its processes (the window process with
#    WebKit's web and network processes under it) while the hidden window still has its page,
#    after the hidden window's process has ended, and with the window shown again;
#  - Show to a painted window after that;
#  - the browser shell's process alone;
#  - start-up to the tracker's first heartbeat (browser shell, polled through /call).
# Usage: BUILD=build-bench bash bench/shell/run.sh   (BENCH_SECONDS=60 sets the CPU window)
set -euo pipefail
build=${BUILD:-build-bench}
exe=$(realpath "$build/qorv-companion")
seconds=${BENCH_SECONDS:-60}
settle=${BENCH_SETTLE:-8}
[ -x "$exe" ] || { echo "no $exe: build it first"; exit 1; }
for p in Xvfb dbus-daemon curl; do
  command -v $p >/dev/null || { echo "$p is missing; skipping the shell measurements"; exit 0; }
done

work=$(mktemp -d /tmp/qorv-bench-shell-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home/.config/qorv-companion" "$work/demos" "$work/xdg"
chmod 700 "$work/xdg"
printf '{"server_url": "http://127.0.0.1:1", "demos_dir": "%s"}' "$work/demos" >"$work/home/.config/qorv-companion/config.json"

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 2>"$work/xvfb.err" &
pids+=($!)
exec 3>&-
until [ -s "$work/display" ]; do sleep 0.05; done
exec 4>"$work/bus"
dbus-daemon --session --nofork --nopidfile --print-address=4 2>"$work/dbus.err" &
pids+=($!)
exec 4>&-
until [ -s "$work/bus" ]; do sleep 0.05; done

# A tray host on the bus, so that a window started hidden stays hidden (without one the window
# shows at start). The stand-in watcher comes with the shared desktop tools.
here=$(cd "$(dirname "$0")" && pwd)
watcher_src=${QORV_SHARED_DIR:-$here/../../../shared}/tools/desktop/watcher.cpp
if [ -f "$watcher_src" ] && g++ -O1 -o "$work/watcher" "$watcher_src" $(pkg-config --cflags --libs gio-2.0) 2>"$work/watcher.build"; then
  DBUS_SESSION_BUS_ADDRESS="$(head -1 "$work/bus")" "$work/watcher" >"$work/watcher.out" 2>&1 &
  pids+=($!)
else
  echo "no tray host stand-in ($watcher_src); hidden windows show at start"
fi

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache" \
  XDG_DATA_HOME="$work/home/.local/share" XDG_RUNTIME_DIR="$work/xdg" NO_AT_BRIDGE=1 \
  ASAN_OPTIONS=detect_leaks=0
desk_env=(DISPLAY=":$(cat "$work/display")" DBUS_SESSION_BUS_ADDRESS="$(head -1 "$work/bus")" GDK_BACKEND=x11)

tick=$(getconf CLK_TCK)
descendants() { # pid and all its descendants
  local p=$1
  echo "$p"
  for c in $(pgrep -P "$p" || true); do descendants "$c"; done
}
cpu_ticks() { # utime+stime of the given pids
  local sum=0
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    local f
    f=$(sed 's/^.*) //' "/proc/$p/stat")
    set -- $f
    sum=$((sum + ${12} + ${13}))
  done
  echo $sum
}
kib() { awk -v k="$2" '$1==k":" {print $2}' "/proc/$1/$3" 2>/dev/null || echo 0; }
sum_kib() { # field file pids...
  local field=$1 file=$2
  shift 2
  local sum=0
  for p in "$@"; do sum=$((sum + $(kib "$p" "$field" "$file"))); done
  echo $sum
}
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
pct() { awk -v t="$1" -v s="$2" -v hz="$tick" 'BEGIN {printf "%.3f", t * 100 / (s * hz)}'; }

desktop() { # $1: label, $2: CPU window
  local label=$1 window=$2
  # The page stays loaded for the whole measurement (a hidden window's process ends after a
  # minute by default).
  env "${desk_env[@]}" QORV_WINDOW_RELEASE_SECONDS=86400 "$exe" --minimized \
    >"$work/$label.out" 2>"$work/$label.err" &
  local pid=$!
  pids+=($pid)
  sleep "$settle"
  local all
  all=$(descendants $pid)
  local rss_main rss_all pss_all
  rss_main=$(kib $pid VmRSS status)
  rss_all=$(sum_kib VmRSS status $all)
  pss_all=$(sum_kib Pss smaps_rollup $all)
  echo "desktop ($label): processes $(echo $all | wc -w); RSS main $(mib $rss_main) MiB (limit 80; anonymous $(mib $(kib $pid RssAnon status)), files $(mib $(kib $pid RssFile status))), all $(mib $rss_all) MiB, PSS main $(mib $(kib $pid Pss smaps_rollup)) MiB, PSS all $(mib $pss_all) MiB"
  if [ "$window" -gt 0 ]; then
    local m0 a0 m1 a1
    m0=$(cpu_ticks $pid)
    a0=$(cpu_ticks $all)
    sleep "$window"
    all=$(descendants $pid)
    m1=$(cpu_ticks $pid)
    a1=$(cpu_ticks $all)
    echo "desktop ($label): CPU over ${window}s, window hidden: main $(pct $((m1 - m0)) $window) % of one core (limit 0.5), all processes $(pct $((a1 - a0)) $window) %"
  fi
  kill -TERM $pid
  wait $pid || true
}

desktop "window hidden, page loaded" "$seconds"

# The window hidden long enough to give its web view back, then Show (a second launch asks the
# first copy to show itself) until the page is painted.
released() { # $1: round
  local round=$1
  env "${desk_env[@]}" QORV_WINDOW_RELEASE_SECONDS=1 "$exe" --minimized \
    >"$work/released.out" 2>"$work/released.err" &
  local pid=$!
  pids+=($pid)
  for _ in $(seq 1 600); do grep -q 'window released while hidden' "$work/released.err" && break; sleep 0.05; done
  sleep "$settle"
  local all
  all=$(descendants $pid)
  echo "desktop (window hidden and released, round $round): processes $(echo $all | wc -w); RSS main $(mib $(kib $pid VmRSS status)) MiB (anonymous $(mib $(kib $pid RssAnon status)), files $(mib $(kib $pid RssFile status))), PSS main $(mib $(kib $pid Pss smaps_rollup)) MiB, PSS all $(mib $(sum_kib Pss smaps_rollup $all)) MiB (goal 40)"
  local t0 t1 win colours
  t0=$(date +%s%N)
  env "${desk_env[@]}" "$exe" >"$work/show.out" 2>"$work/show.err" || true
  t1=""
  for _ in $(seq 1 400); do
    win=$(DISPLAY="${desk_env[0]#DISPLAY=}" xwininfo -root -tree 2>/dev/null | awk '/"qorv companion"/ {print $1; exit}')
    if [ -n "$win" ] && DISPLAY="${desk_env[0]#DISPLAY=}" xwininfo -id "$win" 2>/dev/null | grep -q 'IsViewable'; then
      colours=$(DISPLAY="${desk_env[0]#DISPLAY=}" import -window "$win" png:- 2>/dev/null | identify -format '%k' - 2>/dev/null || echo 0)
      if [ "${colours:-0}" -gt 40 ]; then t1=$(date +%s%N); break; fi
    fi
    sleep 0.02
  done
  if [ -n "$t1" ]; then
    echo "desktop (round $round): Show to a painted window $(awk -v d=$((t1 - t0)) 'BEGIN {printf "%.0f", d / 1e6}') ms (goal 1000; includes starting the asking copy and one screenshot)"
  else
    echo "desktop (round $round): the window was not painted within 8 s of Show"
  fi
  sleep "$settle"
  all=$(descendants $pid)
  echo "desktop (window shown again, round $round): processes $(echo $all | wc -w); PSS all $(mib $(sum_kib Pss smaps_rollup $all)) MiB"
  kill -TERM $pid
  wait $pid || true
}
if command -v xwininfo >/dev/null && command -v import >/dev/null; then
  for round in 1 2 3; do released $round; done
fi

# The browser shell alone, and start-up to the first heartbeat.
start=$(date +%s%N)
env -u DISPLAY -u WAYLAND_DISPLAY "$exe" --browser >"$work/browser.out" 2>"$work/browser.err" &
bpid=$!
pids+=($bpid)
until [ -s "$work/browser.out" ]; do sleep 0.01; done
url=$(head -1 "$work/browser.out" | sed 's/^ui: //')
base=${url%%/?k=*}
key=${url##*k=}
beat=""
for _ in $(seq 1 1000); do
  status=$(curl -s -H "X-Qorv-Key: $key" -d '{"name":"main.TrackerService.Status","args":[]}' "$base/call" || true)
  if [ -n "$status" ] && ! grep -q '"last_beat":"0001-01-01T00:00:00Z"' <<<"$status" && grep -q '"last_beat"' <<<"$status"; then
    beat=$(date +%s%N)
    break
  fi
  sleep 0.01
done
if [ -n "$beat" ]; then
  echo "browser shell: start-up to first heartbeat $(awk -v d=$((beat - start)) 'BEGIN {printf "%.0f", d / 1e6}') ms (limit 1000)"
else
  echo "browser shell: no heartbeat within 10 s"
fi
sleep "$settle"
echo "browser shell: RSS $(mib $(kib $bpid VmRSS status)) MiB (limit 30; anonymous $(mib $(kib $bpid RssAnon status)), files $(mib $(kib $bpid RssFile status))), PSS $(mib $(kib $bpid Pss smaps_rollup)) MiB"
kill -TERM $bpid
wait $bpid || true
