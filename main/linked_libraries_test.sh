#!/bin/sh
# The installer is copied alone onto servers: it may need the C library and nothing else.
set -eu
installer=$1
extra=$(ldd "$installer" | grep -v -E '^\s*(linux-vdso\.so|libc\.so\.6|libm\.so\.6|/lib64/ld-linux)' || true)
if [ -n "$extra" ]; then
  echo "the installer needs shared libraries besides the C library:"
  echo "$extra"
  exit 1
fi
echo "only the C library is needed"
