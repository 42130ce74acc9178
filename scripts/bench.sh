#!/usr/bin/env bash
# Runs every benchmark of the given build folder; a component may add bench/<component>/run.sh
# for measurements that are not Google Benchmark cases (resident memory, whole processes).
set -euo pipefail
build=${1:-build-bench}
while IFS= read -r b; do
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done < <(find "$build/bench" -type f -executable -name 'bench_*' | sort)
for script in bench/*/run.sh; do
  [ -f "$script" ] || continue
  echo "== $script"
  BUILD="$build" bash "$script"
done
