#!/usr/bin/env bash
# Paths are UTF-8 inside the installer and UTF-16 at every Windows call. A call of the C
# runtime that takes a narrow path reads it in the ANSI code page instead, so that a
# Chinese install directory or archive path is not found, or is created under another
# name. Two checks, each for what the other cannot see:
#  1. the installer .exe imports none of msvcrt's narrow path functions (whatever source
#     or library would call them);
#  2. fopen cannot be judged from the imports (libstdc++'s file buffer brings it along with
#     _wfopen), nor a std::filesystem::path made from a narrow std::string, nor one read
#     back with .string(): the sources the Windows installer runs must use neither, but
#     go through Util::FsPath and Util::PathText (pkg/Util/base/utf8_path.h).
#
#   narrow_file_calls_test.sh INSTALLER.exe SOURCE_ROOT
set -euo pipefail
exe=$1
root=$2
status=0

narrow='_stat|_stat32|_stat64|_stati64|_stat32i64|_stat64i32|stat|_open|_sopen|_sopen_s|open|_creat|_access|_access_s|access|_mkdir|mkdir|_rmdir|rmdir|_chdir|chdir|_getcwd|getcwd|_getdcwd|_unlink|unlink|remove|rename|_chmod|chmod|_utime|_utime32|_utime64|utime|_findfirst|_findfirst32|_findfirst64|_findfirsti64|_findfirst32i64|_findfirst64i32|_fullpath|_splitpath|freopen|_fsopen|_tempnam|tmpnam|_mktemp|_spawnv|_spawnvp|_execv|_execvp|system|_popen'
imports=$(x86_64-w64-mingw32-objdump -p "$exe" |
  awk '/^\tDLL Name: /{dll=tolower($3)} dll=="msvcrt.dll" && NF==3 && $1 ~ /^[0-9a-f]+$/ {print $3}')
if [ -z "$imports" ]; then
  echo "no msvcrt imports found in $exe: the listing format changed?"
  exit 1
fi
# Known and harmless: cpp-httplib's check for files its server would serve from a mount
# (detail::is_file) comes along with the client the readiness probe uses; the installer
# serves no files.
known='_access'
for name in $imports; do
  if [[ $name =~ ^($narrow)$ && ! $name =~ ^($known)$ ]]; then
    echo "$exe imports the narrow path function $name"
    status=1
  fi
done

# The Windows installer's own sources: not the Linux-only files, tests or fuzz targets.
mapfile -t sources < <(cd "$root" && find main pkg -name '*.cpp' -o -name '*.h' |
  grep -vE '_posix\.cpp$|_test\.cpp$|/fuzz/|linux_flow\.cpp$|service_file\.cpp$|test_support\.h$|testutil\.h$|standin_fixture\.h$|utf8_path\.h$' |
  sort)
if (cd "$root" && grep -nE '\bfopen[[:space:]]*\(|(fs|filesystem)::path[[:space:]]*\(|\.string[[:space:]]*\(\)' "${sources[@]}"); then
  echo "narrow paths in the sources above: use Util::FsPath / Util::PathText"
  status=1
fi
exit $status
