#!/usr/bin/env bash
# The Windows build: cross-compiled with mingw-w64 (preset "windows") and its
# test programs run under Wine, in a Wine prefix of the build's own.
set -euo pipefail
cd "$(dirname "$0")/../.."

jobs=$(nproc)
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"

build=$PWD/build/windows

# The tests on virtual hidraw nodes take the daemon and the sysfs shim from
# the Linux build.
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" --target zentiq-vhid zentiq-sysfs-shim

# One file with nothing beside it: each program imports DLLs of Windows only
# (no libstdc++, libgcc or winpthread DLL).
system_dlls='^(kernel32|user32|gdi32|comctl32|comdlg32|setupapi|hid|advapi32|shell32|ole32|msvcrt|ntdll)\.dll$'
while IFS= read -r exe; do
  for dll in $(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p'); do
    if ! grep -Eqi "$system_dlls" <<<"$dll"; then
      echo "windows: $exe imports $dll, which is not part of Windows" >&2
      exit 1
    fi
  done
done < <(find "$build/src" "$build/tests" -name '*.exe' -not -path '*/CMakeFiles/*' -not -path '*/wine*/*')
export WINEPREFIX=$build/wine
source cmake/wine-env.sh
# The prefix is made once (about half a minute); the first run makes it.
cmake/wine-run.sh "$WINEPREFIX" cmd /c exit </dev/null >/dev/null 2>&1
wineserver -w

# One wineserver for the whole run: each program then starts in a fraction
# of a second instead of seconds. Wine's own services are started here with
# no terminal, so none of them holds a test's output pipe open.
wineserver -p </dev/null >/dev/null 2>&1
trap 'wineserver -k 2>/dev/null || true' EXIT
cmake/wine-run.sh "$WINEPREFIX" cmd /c exit </dev/null >/dev/null 2>&1

# Wine now and then fails to start a process at all (no output, gone in a
# few milliseconds; seen about once in a thousand test processes). Such a
# test gets one more run; a test that fails twice fails the stage.
ctest --preset windows -j "$jobs" --repeat until-pass:2
