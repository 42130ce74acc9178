#!/bin/sh
# The Windows build's qorv-replay prints byte for byte what the Linux build's prints, for every
# shared replay: the decode result without a decompressor, and with the stand-in decompressor
# (the route) and the actor pass.
# usage: same_output.sh LINUX_TOOL LINUX_LOOKUP_LIB WINDOWS_TOOL WINDOWS_LOOKUP_DLL EMULATOR TESTDATA
set -eu
linux=$1 linuxLookup=$2 windows=$3 windowsLookup=$4 emulator=$5 testdata=$6
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
export ASAN_OPTIONS=detect_leaks=0
status=0
count=0
for replay in "$testdata"/replays/*.replay; do
  stem=$(basename "$replay" .replay)
  export LOOKUP_OODLE_DIR="$testdata/decompressed/$stem"
  for variant in plain route; do
    set -- decode --result "$replay"
    if [ $variant = route ]; then
      [ -d "$LOOKUP_OODLE_DIR" ] || continue
      set -- "$@" --names
      "$linux" "$@" --oodle "$linuxLookup" >"$out/linux" 2>"$out/linux.err" || true
      "$emulator" "$windows" "$@" --oodle "$windowsLookup" >"$out/windows" 2>"$out/windows.err" || true
    else
      "$linux" "$@" >"$out/linux" 2>"$out/linux.err" || true
      "$emulator" "$windows" "$@" >"$out/windows" 2>"$out/windows.err" || true
    fi
    count=$((count + 1))
    if [ ! -s "$out/linux" ]; then
      echo "$stem ($variant): the Linux build printed nothing:" >&2
      cat "$out/linux.err" >&2
      status=1
    elif ! cmp -s "$out/linux" "$out/windows"; then
      echo "$stem ($variant): the Windows build prints otherwise:" >&2
      diff "$out/linux" "$out/windows" | head -20 >&2 || true
      cat "$out/windows.err" >&2
      status=1
    else
      echo "$stem ($variant): same $(wc -c <"$out/linux") bytes"
    fi
  done
done
[ $count -gt 0 ] || { echo "no replays in $testdata/replays" >&2; exit 1; }
exit $status
