#!/usr/bin/env bash
# The CPU time of the whole decode with route of the 2023 replay, Windows build under Wine against
# the Linux build: route_cpu of both builds, run in turns (three rounds each, the best of each
# side counted, so that a burst of other work on the machine does not decide the ratio).
# WINDOWS_BUILD names the Windows build folder (`make bench` builds route_cpu.exe there).
set -euo pipefail
build=${BUILD:-build-bench}
windows=${WINDOWS_BUILD:-build-windows}
linux_tool="$build/bench/route/route_cpu"
windows_tool="$windows/bench/route/route_cpu.exe"
[ -x "$linux_tool" ] || { echo "bench/route: $linux_tool not built"; exit 0; }
[ -f "$windows_tool" ] || { echo "bench/route: $windows_tool not built (make bench builds it)"; exit 0; }
here=$(cd "$(dirname "$0")" && pwd)
runner="$here/../../cmake/wine-run.sh"
run=$(mktemp -d "${TMPDIR:-/tmp}/qorv-bench-route.XXXXXX")
# A private Wine prefix for this run, its own server ended afterwards.
export WINEPREFIX=$run/prefix
wineserver=/usr/lib/wine/wineserver64
[ -x $wineserver ] || wineserver=$(command -v wineserver)
cleanup() {
  "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$run"
}
trap cleanup EXIT
"$runner" cmd /c exit 0

# The Linux side keeps its freed memory between decodes, as the Windows build's allocator does:
# with glibc's moving thresholds, whether a decode's megabyte buffers go back to the kernel (and
# fault in again, about a thousand pages per decode) depends on where small blocks happen to lie,
# which would move the Linux figure by a fifth with no change to the decoder.
linux_heap=glibc.malloc.trim_threshold=268435456:glibc.malloc.mmap_threshold=33554432
replay=Chapter4_Season5
seconds=${ROUTE_CPU_SECONDS:-3}
per_decode() { sed -n 's/^cpu_per_decode_ms=\([0-9.]*\) .*/\1/p'; }
linux_best= windows_best=
for round in 1 2 3; do
  l=$(GLIBC_TUNABLES=$linux_heap "$linux_tool" "$replay" "$seconds" | tee /dev/stderr | per_decode)
  w=$("$runner" "$windows_tool" "$replay" "$seconds" | tr -d '\r' | tee /dev/stderr | per_decode)
  [ -n "$l" ] && [ -n "$w" ] || { echo "bench/route: round $round printed no figure" >&2; exit 1; }
  linux_best=$(awk -v a="$l" -v b="${linux_best:-$l}" 'BEGIN { print (a < b ? a : b) }')
  windows_best=$(awk -v a="$w" -v b="${windows_best:-$w}" 'BEGIN { print (a < b ? a : b) }')
done
awk -v l="$linux_best" -v w="$windows_best" -v r="$replay" 'BEGIN {
  printf "%s decode with route, CPU per decode: Linux %.3f ms, Windows under Wine %.3f ms, ratio %.2f (target <= 1.30)\n", r, l, w, w / l
}'
