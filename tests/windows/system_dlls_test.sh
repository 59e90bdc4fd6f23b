#!/usr/bin/env bash
# The installer is one .exe an operator copies onto a server: it may import only DLLs that
# every Windows system has.
set -euo pipefail
exe=$1
allowed="ADVAPI32.dll IPHLPAPI.DLL KERNEL32.dll msvcrt.dll WS2_32.dll SHELL32.dll CRYPT32.dll USER32.dll"
status=0
for dll in $(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\tDLL Name: //p'); do
  case " ${allowed,,} " in
    *" ${dll,,} "*) ;;
    *) echo "imports $dll"; status=1 ;;
  esac
done
exit $status
