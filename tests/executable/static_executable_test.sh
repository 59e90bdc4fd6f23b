#!/bin/sh
# The installer is copied alone onto servers with older C libraries: it must need nothing
# from them, neither a program interpreter nor a shared library. With a second argument,
# the processor it must be built for (aarch64 or x86_64), as a cross build names it.
set -eu
installer=$1
processor=${2:-}
fail=0
case "$processor" in
  "") machine= ;;
  aarch64) machine=AArch64 ;;
  x86_64) machine="Advanced Micro Devices X86-64" ;;
  *) echo "unknown processor: $processor" >&2; exit 2 ;;
esac
if [ -n "$machine" ] && ! readelf -hW "$installer" | grep -q "Machine:[[:space:]]*$machine\$"; then
  echo "the installer is not built for $processor:"
  readelf -hW "$installer" | grep 'Machine:'
  fail=1
fi
if readelf -lW "$installer" | grep -q 'INTERP'; then
  echo "the installer names a program interpreter:"
  readelf -lW "$installer" | grep -A1 'INTERP'
  fail=1
fi
needed=$(readelf -dW "$installer" | grep 'NEEDED' || true)
if [ -n "$needed" ]; then
  echo "the installer needs shared libraries:"
  echo "$needed"
  fail=1
fi
# Position independent, so that the kernel places it at a random address.
if ! readelf -hW "$installer" | grep -q 'Type:[[:space:]]*DYN'; then
  echo "the installer is not position independent:"
  readelf -hW "$installer" | grep 'Type:'
  fail=1
fi
versions=$(readelf -VW "$installer" | grep -o 'GLIBC_[0-9.]*' | sort -u -V || true)
if [ -n "$versions" ]; then
  echo "the installer asks for C library versions: $versions"
  fail=1
fi
[ "$fail" -eq 0 ] && echo "one static executable: no interpreter, no shared library"
exit "$fail"
