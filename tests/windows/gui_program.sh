#!/bin/sh
# qorv-companion.exe is a program of the GUI subsystem (started from Explorer or at login it opens
# no console window), and what it writes still reaches the standard output it is given: a pipe
# here, as when a script reads its "ui:" line (companion.sh reads it through a console program).
# usage: gui_program.sh OBJDUMP WINE_RUNNER qorv-companion.exe
set -eu
objdump=$1 wine=$2 exe=$3
subsystem=$("$objdump" -p "$exe" | sed -n 's/^Subsystem[[:space:]]*//p')
case $subsystem in
*"(Windows GUI)"*) ;;
*)
  echo "$exe: subsystem $subsystem, not the GUI subsystem" >&2
  exit 1
  ;;
esac
version=$("$wine" "$exe" --version | cat)
case $version in
"qorv-companion "*) echo "piped standard output: $version" ;;
*)
  echo "$exe --version printed \"$version\" into a pipe, not its version" >&2
  exit 1
  ;;
esac
