#!/usr/bin/env bash
# Runs every libFuzzer target of the given build folder for FUZZ_SECONDS each.
# Seeds come from fuzz/<component>/corpus/<target>/ when that folder exists; new inputs go to a
# scratch corpus under the build folder so the committed seeds stay small.
set -euo pipefail
build=${1:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
status=0
while IFS= read -r target; do
  name=$(basename "$target")
  comp=$(basename "$(dirname "$target")")
  work="$build/fuzz-corpus/$name"
  mkdir -p "$work"
  seeds=()
  [ -d "fuzz/$comp/corpus/$name" ] && seeds+=("fuzz/$comp/corpus/$name")
  echo "== $name ($seconds s)"
  if ! "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 "$work" "${seeds[@]}" \
      2>"$build/$name.log"; then
    echo "!! $name failed; see $build/$name.log"; tail -40 "$build/$name.log"; status=1
  else
    grep -E '^#[0-9]+.*DONE|Done [0-9]+ runs' "$build/$name.log" | tail -1
  fi
done < <(find "$build/fuzz" -type f -executable -name 'fuzz_*' | sort)
exit $status
