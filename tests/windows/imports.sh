#!/bin/sh
# A Windows program of this build imports only DLLs that every Windows installation has: its
# libraries are linked in statically.
# usage: imports.sh OBJDUMP PROGRAM...
set -eu
objdump=$1
shift
allowed=$(echo "advapi32.dll bcrypt.dll comctl32.dll comdlg32.dll crypt32.dll dwmapi.dll gdi32.dll
  iphlpapi.dll kernel32.dll msvcrt.dll mswsock.dll ole32.dll oleaut32.dll shell32.dll shlwapi.dll
  user32.dll userenv.dll uxtheme.dll winhttp.dll winmm.dll ws2_32.dll wtsapi32.dll
  windowscodecs.dll" | tr -s ' \n' '  ')
status=0
for program in "$@"; do
  dlls=$("$objdump" -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
  [ -n "$dlls" ] || { echo "$program: no imports read" >&2; status=1; continue; }
  for dll in $dlls; do
    case " $allowed " in
    *" $dll "*) ;;
    *)
      echo "$program imports $dll, which is not a Windows system DLL" >&2
      status=1
      ;;
    esac
  done
  echo "$program imports:" $dlls
done
exit $status
