#!/usr/bin/env bash
# Runs a Windows program of the cross build under Wine, in a Wine prefix of
# the build's own (made on first use): wine-run.sh PREFIX PROGRAM.exe ARGS...
# The prefix has no Mono/Gecko and no graphics driver, so console programs
# start quickly and never reach for a display; with ZENTIQ_WINE_WINDOWS=1 it
# shows windows on $DISPLAY, their frames drawn by Wine (no window manager);
# with ZENTIQ_WINE_HIDRAW=1 Wine's HID bus reads hidraw nodes directly (for
# the tests on virtual nodes, where no udevd runs). Several runs may start at once;
# the first makes the prefix under a lock, the others wait for it.
set -euo pipefail
prefix=$1
shift

source "$(dirname "$0")/wine-env.sh"
[[ -n $wine ]] || { echo "wine-run.sh: Wine is not installed: run scripts/setup" >&2; exit 1; }

export WINEPREFIX=$prefix

if [[ ! -e $prefix/.zentiq-ready ]]; then
  mkdir -p "$(dirname "$prefix")"
  exec 9>"$prefix.lock"
  flock 9
  if [[ ! -e $prefix/.zentiq-ready ]]; then
    rm -rf "$prefix"
    "$wine" wineboot -i >/dev/null 2>&1
    if [[ ${ZENTIQ_WINE_WINDOWS:-0} == 1 ]]; then
      "$wine" reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null 2>&1
    else
      "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
    fi
    if [[ ${ZENTIQ_WINE_HIDRAW:-0} == 1 ]]; then
      # Wine's HID bus then scans /dev/hidraw* and watches /dev itself
      # instead of asking udevd, and shows a hidraw node as it is, not as
      # an SDL or input device.
      for value in 'Enable SDL=0' DisableUdevd=1 DisableInput=1; do
        "$wine" reg add 'HKLM\System\CurrentControlSet\Services\winebus' /v "${value%=*}" \
          /t REG_DWORD /d "${value#*=}" /f >/dev/null 2>&1
      done
    fi
    wineserver -w
    touch "$prefix/.zentiq-ready"
  fi
  flock -u 9
  exec 9>&-
fi

exec "$wine" "$@"
