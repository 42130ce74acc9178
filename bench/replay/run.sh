#!/usr/bin/env bash
# Peak resident memory of the inspector decoding the real replay, against the file's size.
set -euo pipefail
build=${BUILD:-build-bench}
file=../shared/testdata/replays/Chapter4_Season5.replay
tool="$build/qorv-replay"
[ -x "$tool" ] || { echo "bench/replay: $tool not built"; exit 0; }
size_kib=$(( $(stat -c %s "$file") / 1024 ))
peak_kib=$(/usr/bin/time -v "$tool" decode "$file" 2>&1 >/dev/null |
  awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}')
limit_kib=$(( size_kib + 16 * 1024 ))
echo "qorv-replay decode: peak RSS ${peak_kib} KiB; file ${size_kib} KiB; limit (file + 16 MiB) ${limit_kib} KiB"
if [ "$peak_kib" -gt "$limit_kib" ]; then echo "bench/replay: peak RSS above the limit"; exit 1; fi
