#!/usr/bin/env bash
# Runs every libFuzzer target of the given build folder for FUZZ_SECONDS each.
# Seeds come from fuzz/<component>/corpus/<target>/ when that folder exists; new inputs go to a
# scratch corpus under the build folder so the committed seeds stay small.
#
# Inputs may be as large as FUZZ_MAX_LEN (1 MiB), enough for the hostile shapes of a replay (a
# valid header and a long run of empty chunks, thousands of exports in one frame). Any one input
# that takes longer than FUZZ_TIMEOUT seconds, any single allocation above FUZZ_MALLOC_MB and a
# process above FUZZ_RSS_MB are findings: the decoders' cost must stay linear in their input.
set -euo pipefail
build=${1:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
max_len=${FUZZ_MAX_LEN:-1048576}
timeout=${FUZZ_TIMEOUT:-5}
malloc_mb=${FUZZ_MALLOC_MB:-64}
rss_mb=${FUZZ_RSS_MB:-1024}
status=0
while IFS= read -r target; do
  name=$(basename "$target")
  comp=$(basename "$(dirname "$target")")
  work="$build/fuzz-corpus/$name"
  mkdir -p "$work"
  seeds=()
  [ -d "fuzz/$comp/corpus/$name" ] && seeds+=("fuzz/$comp/corpus/$name")
  echo "== $name ($seconds s)"
  if ! "$target" -max_total_time="$seconds" -max_len="$max_len" -timeout="$timeout" \
      -malloc_limit_mb="$malloc_mb" -rss_limit_mb="$rss_mb" "$work" "${seeds[@]}" \
      2>"$build/$name.log"; then
    echo "!! $name failed; see $build/$name.log"; tail -40 "$build/$name.log"; status=1
  else
    grep -E '^#[0-9]+.*DONE|Done [0-9]+ runs' "$build/$name.log" | tail -1
  fi
done < <(find "$build/fuzz" -type f -executable -name 'fuzz_*' | sort)
exit $status
